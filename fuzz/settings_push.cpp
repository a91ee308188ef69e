// A settings push as the WebSocket client receives it: one event text, {"data": Base64 of
// a RemoteSettings buffer, "type": 0}, handed to the event handler, which decodes it and
// stores it in the settings hub. Properties: nothing escapes the handler; a push that is
// refused (not an event, bad Base64, a buffer that does not verify or is too large once
// unpacked) changes nothing: the live settings stay as they were and no subscriber is
// told; one that is stored, pushed again, notifies nobody; its log lines show every string
// of the pushed document, whatever its field, only as the URL redaction gives it
// (settings_rendering.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "capture/capturing_sink.h"
#include "common/utils.h"
#include "fuzz_check.h"
#include "settings/settings-saver.h"
#include "settings/settings-store.h"
#include "settings/settings.h"
#include "settings_rendering.h"
#include "websocket_client/websocker_event_handler.h"
#include "websocket_client/websocket_event.h"

namespace {

using namespace cloud::velkit;
namespace fs = cloud::settings;

class no_subscriber final : public subscriber_iface {
 public:
  void subscribe(const qvlog::sublogger&, std::shared_ptr<settings>, const std::string&,
                 websocket_event_callback&&) override {}
  void unsubscribe() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto sink = testing_support::capturing_sink::create();
  static const auto log = sink->sublogger("settings");
  static const auto ws_log = sink->sublogger("websocket");
  sink->clear();

  auto hub = std::make_shared<settings>(log);
  int notified = 0;
  hub->subscribe<fs::ConnectionT>([&notified] { ++notified; }, "fuzz");
  websocket_event_handler handler(ws_log, hub, std::make_unique<settings_saver_impl>(log, hub),
                                  std::make_unique<no_subscriber>());
  const auto endpoints_before = hub->get<fs::ConnectionT>().endpoints;

  const websocket_event event(std::string(reinterpret_cast<const char*>(data), size));
  bool stored = false;
  std::string fb;
  if (event.type() == websocket_event_type::settings_push) {
    try {
      fb = utils::decode_base64(event.data());
      stored = verify_remote_settings(fb) && unpacked_size_within(fb, max_unpacked_remote_settings);
    } catch (const std::exception&) {
    }
  }
  handler.websocket_event_callback(event.type(), std::string(event.data()));
  if (!stored) {
    FUZZ_CHECK(notified == 0, "a refused push notifies nobody");
    FUZZ_CHECK(hub->get<fs::ConnectionT>().endpoints == endpoints_before, "a refused push changes nothing");
    return 0;
  }
  std::unique_ptr<fs::RemoteSettingsT> remote(
      fs::GetRemoteSettings(reinterpret_cast<const std::uint8_t*>(fb.data()))->UnPack());
  settings_fuzzing::check_log_lines(sink->texts(), *remote);
  const int after_first = notified;
  handler.websocket_event_callback(event.type(), std::string(event.data()));
  FUZZ_CHECK(notified == after_first, "the same push again notifies nobody");
  return 0;
}
