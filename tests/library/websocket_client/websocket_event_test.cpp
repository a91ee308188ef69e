// The event codec of the WebSocket channel and the event handler that receives what the
// client passes on: routing by type, settings pushes decoded and stored or refused.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "capture/capturing_sink.h"
#include "common/utils.h"
#include "settings/settings-saver.h"
#include "settings/settings.h"
#include "websocket_client/websocker_event_handler.h"
#include "websocket_client/websocket_event.h"

namespace {

namespace velkit = cloud::velkit;
using velkit::websocket_event;
using velkit::websocket_event_type;

// Each row goes through the text constructor alone. Text that is not one JSON object with a string
// "data" and an in-range numeric "type" gives type 256. Data survives only when "data" itself is a
// string, as in the rows where "type" is true or missing. Floats are cut toward zero, so 2.9 gives
// 2 and -0.7 gives 0.
TEST(WebSocketEvent, ParsesEveryFormOfText) {
  // Expected type for every text the codec refuses. It is also the type in the "undefined sent as
  // such" row, so refused text and a sent 256 cannot be told apart by type.
  const int undefined = 256;
  struct row {
    const char* name;
    std::string text;
    int type;
    std::string data;
  } rows[] = {
      {"settings push", R"({"data":"c2V0","type":0})", 0, "c2V0"},
      {"ping", R"({"data":"","type":1})", 1, ""},
      {"pong, keys swapped, blanks around", " { \"type\" : 2 , \"data\" : \"\" } \n", 2, ""},
      {"request not understood", R"({"data":"what?","type":64})", 64, "what?"},
      {"client only type", R"({"data":"unknown response type","type":128})", 128, "unknown response type"},
      {"undefined sent as such", R"({"data":"","type":256})", 256, ""},
      {"a type without a name", R"({"data":"x","type":77})", 77, "x"},
      {"negative type", R"({"data":"x","type":-5})", -5, "x"},
      {"other members ignored", R"({"id":7,"data":"d","type":1,"more":[1,2]})", 1, "d"},
      {"float cut toward zero", R"({"data":"","type":2.9})", 2, ""},
      {"negative float cut toward zero", R"({"data":"","type":-0.7})", 0, ""},
      {"largest int", R"({"data":"","type":2147483647})", INT_MAX, ""},
      {"smallest int", R"({"data":"","type":-2147483648})", INT_MIN, ""},
      {"one above int", R"({"data":"k","type":2147483648})", undefined, "k"},
      {"one below int", R"({"data":"","type":-2147483649})", undefined, ""},
      {"huge unsigned", R"({"data":"","type":18446744073709551615})", undefined, ""},
      {"huge float", R"({"data":"","type":1e300})", undefined, ""},
      {"type as a string", R"({"data":"","type":"1"})", undefined, ""},
      {"type as an array", R"({"data":"","type":[1]})", undefined, ""},
      {"type true keeps the data", R"({"data":"kept","type":true})", undefined, "kept"},
      {"type null", R"({"data":"","type":null})", undefined, ""},
      {"type missing", R"({"data":"kept"})", undefined, "kept"},
      {"data missing", R"({"type":1})", undefined, ""},
      {"data not a string", R"({"data":5,"type":1})", undefined, ""},
      {"a JSON array", R"([{"data":"","type":1}])", undefined, ""},
      {"a bare number", "1", undefined, ""},
      {"trailing JSON", R"({"data":"","type":1}{"data":"","type":2})", undefined, ""},
      {"trailing garbage", R"({"data":"","type":1}x)", undefined, ""},
      {"empty text", "", undefined, ""},
      {"not JSON", "hello, service", undefined, ""},
      {"cut short", R"({"data":"abc","ty)", undefined, ""},
      {"invalid UTF-8 in data", "{\"data\":\"\xff\",\"type\":1}", undefined, ""},
  };
  // The type is compared as an int so that values without a name, such as 77 and -5, can sit in
  // the table beside the named ones.
  for (const auto& r : rows) {
    const websocket_event event(r.text);
    EXPECT_EQ(static_cast<int>(event.type()), r.type) << r.name;
    EXPECT_EQ(event.data(), r.data) << r.name;
  }
}

// Serialised text puts "data" before "type" and adds no blanks; the size check counts
// {"data":"","type":1} as 20 characters.
TEST(WebSocketEvent, WritesDataFirstWithoutBlanks) {
  EXPECT_EQ(websocket_event(websocket_event_type::ping, "").serialize(), R"({"data":"","type":1})");
  EXPECT_EQ(websocket_event(websocket_event_type::ping, "").serialize().size(), 20u);
  EXPECT_EQ(websocket_event(websocket_event_type::client_only_type, "unknown response type").serialize(),
            R"({"data":"unknown response type","type":128})");
  // Escapes as JSON requires; non-ASCII text stays as it is.
  const std::string data = "quote\" backslash\\ line\n caf\xc3\xa9";
  // The escaped text is parsed back below, so this also checks that serialise and parse round-trip
  // type and data, with the UTF-8 bytes of "é" kept unchanged.
  const auto text = websocket_event(websocket_event_type::settings_push, data).serialize();
  EXPECT_EQ(text, "{\"data\":\"quote\\\" backslash\\\\ line\\n caf\xc3\xa9\",\"type\":0}");
  const websocket_event back(text);
  EXPECT_EQ(back.type(), websocket_event_type::settings_push);
  EXPECT_EQ(back.data(), data);
  // Data that is not UTF-8 cannot be written.
  EXPECT_THROW(websocket_event(websocket_event_type::pong, "\xff").serialize(), nlohmann::json::type_error);
}

// Whatever the codec reads as a settings push is logged with the length of its data only;
// every other text is logged as it came.
TEST(WebSocketEvent, LoggableTextHidesOnlyTheDataOfASettingsPush) {
  // Rows whose expected log text is identical to their input leave "logged" empty, and the loop
  // substitutes the input.
  struct row {
    const char* name;
    std::string text;
    std::string logged;  // empty: the text itself
  } rows[] = {
      {"settings push", R"({"data":"c2VjcmV0","type":0})", R"({"data":"<8 bytes>","type":0})"},
      {"blanks and other members", R"( { "type" : 0.9, "id" : "c2Vj", "data" : "c2Vj" } )",
       R"({"data":"<4 bytes>","type":0})"},
      {"empty push", R"({"data":"","type":0})", R"({"data":"<0 bytes>","type":0})"},
      {"ping", R"({"data":"","type":1})", ""},
      {"request not understood", R"({"data":"what?","type":64})", ""},
      {"a type without a name", R"({"data":"x","type":77})", ""},
      {"not an event", "first", ""},
  };
  // A push is recognised by the same rules as parsing, so type 0.9 counts as a push. Its logged
  // form is rewritten with data first, no blanks and no other members. "c2VjcmV0" has 8
  // characters, so it becomes "<8 bytes>".
  for (const auto& r : rows)
    EXPECT_EQ(velkit::loggable_event_text(r.text), r.logged.empty() ? r.text : r.logged) << r.name;
}

// The subscriber as the handler sees it.
class recording_subscriber : public velkit::subscriber_iface {
 public:
  // Lives in the fixture rather than the subscriber, because the handler owns the subscriber and
  // the counts must stay readable after the handler is built.
  struct calls {
    int subscribes = 0;
    int unsubscribes = 0;
    std::string url;
    velkit::websocket_event_callback callback;
  };
  // Keeps a reference only, so the calls object must outlive this subscriber.
  explicit recording_subscriber(calls& c) : calls_(c) {}
  void subscribe(const qvlog::sublogger&, std::shared_ptr<velkit::settings>, const std::string& url,
                 velkit::websocket_event_callback&& callback) override {
    ++calls_.subscribes;
    calls_.url = url;
    // The callback is kept so a test can later call it as if the client had delivered an event.
    calls_.callback = std::move(callback);
  }
  void unsubscribe() override { ++calls_.unsubscribes; }

 private:
  calls& calls_;
};

class WebSocketEventHandler : public ::testing::Test {
 protected:
  // Declared before the subloggers and settings below, which are made from it in member order.
  std::shared_ptr<testing_support::capturing_sink> sink_ = testing_support::capturing_sink::create();
  qvlog::sublogger log_ = sink_->sublogger("websocket");
  // Settings get their own category at error level, so lines from the hub stay apart from the
  // handler's "websocket" lines.
  qvlog::sublogger settings_log_ = sink_->sublogger("settings", qvlog::levels::err);
  std::shared_ptr<velkit::settings> settings_ = std::make_shared<velkit::settings>(settings_log_);
  recording_subscriber::calls calls_;

  // The saver works on the same settings_ that the handler receives, so a stored push is visible
  // through settings_.
  std::unique_ptr<velkit::websocket_event_handler> make_handler() {
    return std::make_unique<velkit::websocket_event_handler>(
        log_, settings_, std::make_unique<velkit::settings_saver_impl>(log_, settings_),
        std::make_unique<recording_subscriber>(calls_));
  }
  // Collects only error records of the "websocket" category, with the source prefix removed, so
  // rows compare message text alone.
  std::vector<std::string> error_lines() const {
    std::vector<std::string> out;
    for (const auto& r : sink_->records()) {
      if (r.category == "websocket" && r.level == qvlog::levels::err) {
        // rfind with position 0 is a prefix test: it checks that every such line starts with the
        // handler's source-file tag.
        EXPECT_EQ(r.text.rfind("websocker_event_handler.cpp(", 0), 0u) << r.text;
        out.push_back(testing_support::strip_source_prefix(r.text));
      }
    }
    return out;
  }
};

// The constructor throws std::invalid_argument naming one null pointer. With all three null the
// message names settings_, so that pointer is checked first.
TEST_F(WebSocketEventHandler, RefusesMissingDependencies) {
  const auto construct = [&](bool hub, bool saver, bool subscriber) {
    velkit::websocket_event_handler handler(
        log_, hub ? settings_ : nullptr,
        saver ? std::make_unique<velkit::settings_saver_impl>(log_, settings_) : nullptr,
        subscriber ? std::make_unique<recording_subscriber>(calls_) : nullptr);
  };
  struct row {
    bool hub, saver, subscriber;
    const char* text;
  } rows[] = {
      {false, false, false, "websocket_event_handler::settings_ pointer is null"},
      {true, false, true, "websocket_event_handler::settings_saver_ pointer is null"},
      {true, true, false, "websocket_event_handler::subscriber_ pointer is null"},
  };
  for (const auto& r : rows) {
    try {
      construct(r.hub, r.saver, r.subscriber);
      // Reached only when construction did not throw, which would mean the missing dependency was
      // accepted.
      ADD_FAILURE() << r.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), r.text);
    }
  }
  EXPECT_NO_THROW(construct(true, true, true));
}

// unsubscribe is forwarded even before any subscribe. subscribe passes the URL unchanged and hands
// the subscriber a callback for incoming events.
TEST_F(WebSocketEventHandler, SubscribesWithACallbackThatRoutesByType) {
  auto handler = make_handler();
  handler->unsubscribe();
  EXPECT_EQ(calls_.unsubscribes, 1);
  handler->subscribe("https://localhost:4443");
  ASSERT_EQ(calls_.subscribes, 1);
  EXPECT_EQ(calls_.url, "https://localhost:4443");

  // Types 1, 2, 64 and 128 share one line. Type 256 and values without a name, such as 3 and -1,
  // each get their own line. Every row returns nullopt.
  struct row {
    int type;
    const char* line;
  } rows[] = {
      {1, "service event escaped from ws client"},
      {2, "service event escaped from ws client"},
      {64, "service event escaped from ws client"},
      {128, "service event escaped from ws client"},
      {256, "unknown event escaped from websocket client"},
      {3, "unknown event with undefined type escaped from websocket client"},
      {-1, "unknown event with undefined type escaped from websocket client"},
  };
  for (const auto& r : rows) {
    // Cleared per row, so error_lines() holds only the lines from this call and the one-element
    // comparison is exact.
    sink_->clear();
    EXPECT_EQ(calls_.callback(static_cast<websocket_event_type>(r.type), "data"), std::nullopt) << r.type;
    EXPECT_EQ(error_lines(), std::vector<std::string>{r.line}) << r.type;
  }
}

// The check runs right after the callback returns, with no waiting, so decoding, storing and
// notifying happen inside the call.
TEST_F(WebSocketEventHandler, StoresAValidSettingsPushBeforeItReturns) {
  auto handler = make_handler();
  int notified = 0;
  // Counts change notifications for the WebSocketT section. A store that changes it must notify
  // exactly once.
  settings_->subscribe<cloud::settings::WebSocketT>([&] { ++notified; }, "test");
  cloud::settings::RemoteSettingsT remote;
  remote.websocket = std::make_unique<cloud::settings::WebSocketT>();
  remote.websocket->ping_period_s = 77;
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(cloud::settings::RemoteSettings::Pack(fbb, &remote));
  // Copies the finished flatbuffer into a string so it can be Base64-encoded as the data of a
  // settings push.
  const std::string bytes(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());

  handler->subscribe("https://localhost:4443");
  EXPECT_EQ(calls_.callback(websocket_event_type::settings_push, velkit::utils::encode_base64(bytes)), std::nullopt);
  EXPECT_EQ(settings_->get<cloud::settings::WebSocketT>().ping_period_s, 77u);
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(error_lines().empty());
}

}  // namespace
