// The events of the WebSocket channel: one JSON object {"data": text, "type": number} per
// text message, in both directions. Plain values; parsing never throws, and a text that is
// not a valid event parses to `websocket_event_type::undefined`.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace cloud::velkit {

// The values travel on the wire as they are; a received number outside this list keeps its
// value (the enumeration is wider than its names).
enum class websocket_event_type : int {
  settings_push = 0,            // data: a RemoteSettings flatbuffer in standard Base64
  ping = 1,                     // data empty
  pong = 2,                     // data empty
  request_not_understood = 64,  // the service did not understand an event of the client
  client_only_type = 128,       // the client did not understand an event of the service
  undefined = 256,              // given on receipt to a text that is not a valid event
};

// The contract between the WebSocket client and its owner: called with each received event
// that the client does not handle itself; a returned text is parsed as an event and sent back.
using websocket_event_callback = std::function<std::optional<std::string>(websocket_event_type, std::string)>;

class websocket_event {
 public:
  websocket_event(websocket_event_type type, const std::string& data) : type_(type), data_(data) {}

  // Parses one event. The text must be one JSON object and nothing but whitespace after it,
  // with "data" a string and "type" a number (a fraction is cut off toward zero); other
  // members are ignored. Anything else, and a "type" outside the range of a 32-bit int, gives
  // type `undefined`, keeping the "data" string when the object had one.
  explicit websocket_event(const std::string& text);

  websocket_event_type type() const { return type_; }
  const std::string& data() const { return data_; }

  // {"data":"...","type":N}: no whitespace, non-ASCII characters as they are. Data that is
  // not valid UTF-8 cannot be written: throws nlohmann::json::type_error.
  std::string serialize() const;

 private:
  websocket_event_type type_;
  std::string data_;
};

// A received text as a log line may show it: a settings push keeps its type, and its "data"
// (the service's settings document, which may hold endpoint passwords) gives way to its
// length, "<N bytes>"; any other text comes back unchanged. Parses the text: call it only
// once the line is known to be logged.
std::string loggable_event_text(const std::string& text);

}  // namespace cloud::velkit
