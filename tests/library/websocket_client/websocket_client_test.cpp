// The WebSocket client and the subscriber against the cloud double: keep-alive (pings every
// period; a peer that never answers, answers late, goes silent or resets is replaced at the
// second tick; a 401 ends keep-alive), the channel switched by the WebSocket settings, the
// events the client answers itself or hands to its owner, the port check, and the subscriber
// replacing and dropping clients, also from inside the owner's callback.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/lexical_cast.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "settings/settings.h"
#include "websocket_client/subscriber.h"
#include "websocket_client/websocket_client.h"
#include "ws_fixture.h"

namespace {

namespace velkit = cloud::velkit;
namespace fs = cloud::settings;
using cloud_double::pong_mode;
using testing_support::wait_for;
using velkit::websocket_client;
using velkit::websocket_event_type;

// The client's log lines are tagged with this file name, and logs_ filters on it.
constexpr const char* client_file = "websocket_client.cpp";
constexpr const char* token = "t0ken-of-the-ws-client-test";
// Ping (type 1) and pong (type 2) as exact JSON texts, compared byte for byte with what the double
// records.
const std::string ping_text = R"({"data":"","type":1})";
const std::string pong_text = R"({"data":"","type":2})";

class WebSocketClient : public ::testing::Test {
 protected:
  // The double accepts the token for an hour, the client gets the shared PKI's TLS material and
  // the same token, and the channel starts enabled with a 1 s ping period.
  WebSocketClient() : server_(ws_test::double_options()) {
    server_.behaviour().add_token(token, std::chrono::hours(1));
    settings_->modify<fs::SSLT>([](fs::SSLT& ssl) { ssl = ws_test::client_ssl(testing_support::pki::shared()); });
    settings_->modify<fs::AuthTokenT>([](fs::AuthTokenT& t) { t.token = token; });
    set_channel(true, 1);
  }
  // The client is released first, then the subscriber, then the double is stopped, so no client is
  // still talking to a server that has gone.
  ~WebSocketClient() override {
    client_.reset();
    subscriber_.reset();
    server_.stop();
  }

  void set_channel(bool enable, std::uint32_t period_s) {
    settings_->modify<fs::WebSocketT>([&](fs::WebSocketT& ws) {
      ws.enable = enable;
      ws.ping_period_s = period_s;
    });
  }

  // The owner's callback: keeps each event and answers with `answer_` when it is set.
  velkit::websocket_event_callback recording_callback() {
    // This runs on the client's threads. The mutex guards events_ and the read of answer_, and
    // events() copies events_ under the same lock.
    return [this](websocket_event_type type, std::string data) -> std::optional<std::string> {
      std::lock_guard lock(mutex_);
      events_.emplace_back(static_cast<int>(type), std::move(data));
      return answer_;
    };
  }
  std::vector<std::pair<int, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::shared_ptr<websocket_client> start_client(const std::string& url) {
    auto client = websocket_client::create(log_, settings_, url, recording_callback());
    client->run();
    return client;
  }

  // Refused connections are left out, so the counts below are of accepted connections only.
  std::vector<cloud_double::connection_facts> connections() {
    std::vector<cloud_double::connection_facts> out;
    for (const auto& c : server_.recording().connections())
      if (!c.refused) out.push_back(c);
    return out;
  }
  std::vector<std::string> from_client(std::uint64_t connection) {
    std::vector<std::string> out;
    for (const auto& m : server_.recording().ws_messages())
      if (m.from_client && m.connection_id == connection) out.push_back(m.data);
    return out;
  }
  std::size_t pings_on(std::uint64_t connection) {
    std::size_t n = 0;
    for (const auto& text : from_client(connection))
      n += text == ping_text ? 1 : 0;
    return n;
  }
  // Each keep-alive tick logs a task start in task-pool.cpp, so counting those lines counts the
  // ticks.
  std::size_t ticks() { return logs_.lines("task-pool.cpp", "task ws keep_alive started").size(); }

  std::shared_ptr<testing_support::capturing_sink> sink_ = testing_support::capturing_sink::create();
  qvlog::sublogger log_ = sink_->sublogger("websocket");
  qvlog::sublogger settings_log_ = sink_->sublogger("settings", qvlog::levels::err);
  ws_test::log_view logs_{sink_};
  std::shared_ptr<velkit::settings> settings_ = std::make_shared<velkit::settings>(settings_log_);
  cloud_double::server server_;
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> events_;
  std::optional<std::string> answer_;
  std::shared_ptr<websocket_client> client_;
  std::unique_ptr<velkit::subscriber> subscriber_;
};

TEST_F(WebSocketClient, KeepAliveReplacesAPeerThatFailsItAtTheSecondTick) {
  struct row {
    const char* name;
    cloud_double::websocket_options options;
    // The member function is called on server_ once the socket is open; null leaves the peer
    // alone.
    void (cloud_double::server::*after_open)();
    bool replaced;
  } rows[] = {
      {"answers", {}, nullptr, false},
      {"never answers", {.pong = pong_mode::never}, nullptr, true},
      {"answers after the next tick", {.pong = pong_mode::late, .pong_delay = std::chrono::seconds(4)}, nullptr, true},
      {"goes silent", {}, &cloud_double::server::ws_go_silent, true},
      {"resets", {}, &cloud_double::server::ws_reset, true},
  };
  for (const auto& r : rows) {
    // Each row clears the recording and the log, so every count below belongs to this row alone.
    server_.recording().clear();
    sink_->clear();
    server_.behaviour().set_websocket_options(r.options);
    client_ = start_client(server_.url());
    ASSERT_TRUE(wait_for([&] { return server_.websocket_count() == 1; })) << r.name;
    const auto first = connections().at(0).id;
    if (r.after_open != nullptr) (server_.*r.after_open)();
    if (r.replaced) {
      ASSERT_TRUE(wait_for([&] { return connections().size() == 2; })) << r.name;
      // One tick pinged, the next one reconnected.
      EXPECT_LE(pings_on(first), 1u) << r.name;
      EXPECT_TRUE(logs_.has(client_file, "WS client don't recieve answer after ping request, try to reconnect"))
          << r.name;
      ASSERT_TRUE(wait_for([&] { return server_.websocket_count() == 1; })) << r.name;
    } else {
      ASSERT_TRUE(wait_for([&] { return pings_on(first) >= 3; })) << r.name;
      // The double has the third ping; its pong may still be on the way back, so the client
      // may be waiting for it right now: wait for the pongs, not for an instant's state.
      EXPECT_TRUE(wait_for([&] { return logs_.lines(client_file, "recived pong answer from servant").size() >= 3; }))
          << r.name;
      EXPECT_TRUE(wait_for([&] { return client_->state() == websocket_client::connected; })) << r.name;
      EXPECT_EQ(connections().size(), 1u) << r.name;
    }
    client_.reset();
    // The test waits for the double to see the close before the next row, so a websocket_count()
    // of 1 there can only be the new client.
    ASSERT_TRUE(wait_for([&] { return server_.websocket_count() == 0; })) << r.name;
  }
}

TEST_F(WebSocketClient, UnauthorizedUpgradeEndsKeepAlive) {
  settings_->modify<fs::AuthTokenT>([](fs::AuthTokenT& t) { t.token = "not-a-token"; });
  client_ = start_client(server_.url());
  // The wrong token gets a 401 on the upgrade. The client goes dead, and the next tick cancels
  // keep_alive instead of reconnecting.
  ASSERT_TRUE(logs_.wait_for_line(client_file, "fatal error occured on websocker: server status unauthorized"));
  EXPECT_TRUE(wait_for([&] { return client_->state() == websocket_client::dead; }));
  ASSERT_TRUE(logs_.wait_for_line(client_file, "try to keep alive dead session, cancel keep_alive"));
  const auto seen = ticks();
  // Two more periods pass without a tick.
  EXPECT_FALSE(wait_for([&] { return ticks() > seen; }, std::chrono::milliseconds(2500)));
  EXPECT_EQ(connections().size(), 1u);
  EXPECT_EQ(logs_.lines(client_file, "try to keep alive dead session").size(), 1u);
}

TEST_F(WebSocketClient, WebSocketSettingsSwitchTheChannel) {
  set_channel(false, 1);
  client_ = start_client(server_.url());
  EXPECT_EQ(client_->state(), websocket_client::disabled);
  client_->write(velkit::websocket_event(websocket_event_type::ping, ""));
  EXPECT_TRUE(logs_.has(client_file, "websocket is disabled, do not write"));

  set_channel(true, 1);
  ASSERT_TRUE(wait_for([&] { return server_.websocket_count() == 1; }));
  EXPECT_EQ(connections().size(), 1u);

  set_channel(false, 1);
  EXPECT_EQ(client_->state(), websocket_client::disabled);
  ASSERT_TRUE(wait_for([&] { return server_.websocket_count() == 0; }));

  set_channel(true, 1);
  ASSERT_TRUE(wait_for([&] { return server_.websocket_count() == 1; }));
  // Re-enabling opens a new connection, making two, rather than reviving the old one.
  EXPECT_EQ(connections().size(), 2u);
  // Enabling an enabled channel changes nothing.
  set_channel(true, 1);
  EXPECT_EQ(connections().size(), 2u);
}

TEST_F(WebSocketClient, AnswersServiceEventsAndHandsTheRestToItsOwner) {
  answer_ = R"({"data":"answer","type":5})";
  // answer_ makes the owner reply, and the 300 s period keeps any keep-alive ping out of the
  // recorded messages.
  set_channel(true, 300);
  client_ = start_client(server_.url());
  ASSERT_TRUE(wait_for([&] { return server_.websocket_count() == 1; }));
  const auto id = connections().at(0).id;
  server_.ws_send_event(1, "");
  server_.ws_send_raw("not an event");
  server_.ws_send_event(64, "what?");
  server_.ws_send_event(128, "unknown response type");
  server_.ws_send_event(2, "");
  server_.ws_send_event(0, "c2V0");
  // The three messages, in order, are the client's own pong to the ping, a type-128 message
  // carrying "unknown response type", and the owner's answer to the type-0 event. Only type 0
  // reaches the owner; the raw text and the other types are only logged.
  ASSERT_TRUE(wait_for([&] { return from_client(id).size() == 3; }));
  EXPECT_EQ(from_client(id), (std::vector<std::string>{pong_text, R"({"data":"unknown response type","type":128})",
                                                       R"({"data":"answer","type":5})"}));
  EXPECT_EQ(events(), (std::vector<std::pair<int, std::string>>{{0, "c2V0"}}));
  for (const char* line : {"client can't understand servant reply", "servant can't understand one of client requests",
                           "servant answered with client only message type", "recived pong answer from servant"}) {
    EXPECT_TRUE(logs_.has(client_file, line)) << line;
  }
  // An unsolicited pong leaves a connected channel as it is.
  EXPECT_EQ(client_->state(), websocket_client::connected);
}

TEST_F(WebSocketClient, PortsThatAreNotAllDigitsAreRefused) {
  const std::string port = std::to_string(server_.port());
  // Every port here is missing, empty, signed, not all digits, or too large for a port, as 70000
  // is. run() throws bad_lexical_cast, leaves the client dead and opens no connection.
  for (const std::string url : {"https://localhost:-1", "https://localhost", "https://localhost:",
                                "https://localhost:70000", "https://localhost:44a3", "https://localhost:+443"}) {
    auto client = websocket_client::create(log_, settings_, url, recording_callback());
    try {
      client->run();
      ADD_FAILURE() << url;
    } catch (const boost::bad_lexical_cast& e) {
      EXPECT_STREQ(e.what(), "bad lexical cast: source type value could not be interpreted as target") << url;
    }
    EXPECT_EQ(client->state(), websocket_client::dead) << url;
  }
  EXPECT_TRUE(connections().empty());
}

// The channel opens to the endpoint's host as written: the leading "www" that the URL key
// leaves out is part of the name to connect to and to verify the certificate against.
TEST_F(WebSocketClient, ConnectsToTheEndpointsHostAsWritten) {
  auto client = websocket_client::create(log_, settings_, server_.url(), recording_callback());
  for (const auto& [url, host] :
       std::vector<std::pair<std::string, std::string>>{{"https://www.localhost:443", "www.localhost"},
                                                        {"https://WWW.Cloud.Example:8443", "www.cloud.example"},
                                                        {"https://cloud.example:443", "cloud.example"}}) {
    // The host is lowercased and keeps its leading "www".
    EXPECT_EQ(client->parse_connection_info(url).host, host) << url;
  }
}

TEST_F(WebSocketClient, EveryResubscribeMakesOneNewConnectionAndDropsTheOld) {
  subscriber_ = std::make_unique<velkit::subscriber>();
  subscriber_->unsubscribe();  // nothing open: nothing happens
  for (int i = 1; i <= 3; ++i) {
    subscriber_->subscribe(log_, settings_, server_.url(), recording_callback());
    ASSERT_TRUE(wait_for([&] { return connections().size() == static_cast<std::size_t>(i); })) << i;
    ASSERT_TRUE(wait_for([&] { return server_.websocket_count() == 1; })) << i;
    // Each subscribe after the first ends exactly one earlier socket, so after i subscriptions the
    // double has recorded i − 1 ends.
    EXPECT_EQ(server_.recording().ws_ends().size(), static_cast<std::size_t>(i - 1)) << i;
  }
  // A new client that cannot be built leaves the open one in place.
  settings_->modify<fs::SSLT>([](fs::SSLT& ssl) { ssl.client_key = "not a key"; });
  // The bad key makes building the new client throw out of subscribe, and the open connection is
  // kept.
  EXPECT_THROW(subscriber_->subscribe(log_, settings_, server_.url(), recording_callback()), std::exception);
  EXPECT_EQ(server_.websocket_count(), 1u);
  subscriber_->unsubscribe();
  ASSERT_TRUE(wait_for([&] { return server_.websocket_count() == 0; }));
  // Three connections in all: the failed subscribe opened none.
  EXPECT_EQ(connections().size(), 3u);
}

TEST_F(WebSocketClient, SubscriberDroppedFromItsOwnersCallbackAndManyCycles) {
  set_channel(true, 1);
  subscriber_ = std::make_unique<velkit::subscriber>();
  // Twelve rounds mix subscribing over an open client, unsubscribing and resubscribing at once.
  // Every third round waits for an open socket and every even round unsubscribes, so drops happen
  // both during and after a connect.
  for (int i = 0; i < 12; ++i) {
    subscriber_->subscribe(log_, settings_, server_.url(), recording_callback());
    if (i % 3 == 0) {
      ASSERT_TRUE(wait_for([&] { return server_.websocket_count() == 1; })) << i;
    }
    if (i % 2 == 0) subscriber_->unsubscribe();
  }
  subscriber_->unsubscribe();
  ASSERT_TRUE(wait_for([&] { return server_.websocket_count() == 0; }));

  // The owner drops the whole subscriber, and with it the client, from inside the callback
  // that the client runs on its own pool.
  std::atomic<bool> dropped = false;
  subscriber_->subscribe(log_, settings_, server_.url(),
                         [this, &dropped](websocket_event_type, std::string) -> std::optional<std::string> {
                           // The callback runs on the client's own pool and destroys the
                           // subscriber, and with it that client, from inside itself. The test
                           // passes only if this finishes and the socket then closes.
                           subscriber_.reset();
                           dropped = true;
                           return std::nullopt;
                         });
  ASSERT_TRUE(wait_for([&] { return server_.websocket_count() == 1; }));
  // Type 0 is the event handed to the owner, as the service-event test shows, so it is the one
  // that triggers the callback.
  server_.ws_send_event(0, "c2V0");
  ASSERT_TRUE(wait_for([&] { return dropped.load(); }));
  ASSERT_TRUE(wait_for([&] { return server_.websocket_count() == 0; }));
}

}  // namespace
