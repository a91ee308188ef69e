// The WebSocket event codec as the client parses the service's text messages. Properties:
// parsing never throws and is deterministic; a parsed event that can be written (its data
// is valid UTF-8) is written as {"data":...,"type":N} and parses back to the same type and
// data; an event built from any type and data round-trips the same way.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"
#include "websocket_client/websocket_event.h"

namespace {

using cloud::velkit::websocket_event;
using cloud::velkit::websocket_event_type;

void round_trip(const websocket_event& event) {
  std::string text;
  try {
    text = event.serialize();
  } catch (const nlohmann::json::type_error&) {
    return;  // data that is not UTF-8 cannot be written, as documented
  }
  const websocket_event back(text);
  FUZZ_CHECK(back.data() == event.data(), "a written event's data parses back unchanged");
  if (event.type() != websocket_event_type::undefined)
    FUZZ_CHECK(back.type() == event.type(), "a written event's type parses back unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const websocket_event first(text);
  const websocket_event second(text);
  FUZZ_CHECK(first.type() == second.type() && first.data() == second.data(), "parsing is deterministic");
  round_trip(first);

  FuzzedDataProvider in(data, size);
  const auto type = static_cast<websocket_event_type>(in.ConsumeIntegral<int>());
  round_trip(websocket_event(type, in.ConsumeRemainingBytesAsString()));
  return 0;
}
