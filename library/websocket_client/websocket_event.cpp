#include "websocket_client/websocket_event.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace cloud::velkit {

namespace {

constexpr std::int64_t int_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int_max = std::numeric_limits<std::int32_t>::max();

// The event type that a JSON number stands for; a value that no 32-bit int holds is
// `undefined`, never a wrapped value that might name a real type.
websocket_event_type type_of(const nlohmann::json& number) {
  if (number.is_number_unsigned()) {
    const auto value = number.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(int_max)) return websocket_event_type::undefined;
    return static_cast<websocket_event_type>(static_cast<int>(value));
  }
  if (number.is_number_integer()) {
    const auto value = number.get<std::int64_t>();
    if (value < int_min || value > int_max) return websocket_event_type::undefined;
    return static_cast<websocket_event_type>(static_cast<int>(value));
  }
  const double value = std::trunc(number.get<double>());
  if (!std::isfinite(value) || value < static_cast<double>(int_min) || value > static_cast<double>(int_max)) {
    return websocket_event_type::undefined;
  }
  return static_cast<websocket_event_type>(static_cast<int>(value));
}

}  // namespace

websocket_event::websocket_event(const std::string& text) : type_(websocket_event_type::undefined) {
  // No exceptions: a text that does not parse comes back discarded.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return;
  const auto data = json.find("data");
  if (data == json.end() || !data->is_string()) return;
  data_ = data->get<std::string>();
  const auto type = json.find("type");
  if (type == json.end() || !type->is_number()) return;
  type_ = type_of(*type);
}

std::string websocket_event::serialize() const {
  // An object keeps its keys in byte order: "data" before "type", as the peer expects.
  nlohmann::json json;
  json["data"] = data_;
  json["type"] = static_cast<int>(type_);
  return json.dump();
}

std::string loggable_event_text(const std::string& text) {
  const websocket_event event(text);
  if (event.type() != websocket_event_type::settings_push) return text;
  return websocket_event(event.type(), "<" + std::to_string(event.data().size()) + " bytes>").serialize();
}

}  // namespace cloud::velkit
