// One WebSocket session against the cloud double: the upgrade as the double records it,
// the refusals (TLS 1.2 only, wrong certificate name, 401 and the other statuses), the
// order of writes made before and during the upgrade, and how the end of the channel
// reaches the owner.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud-double/remote_settings.h"
#include "settings/settings-saver.h"
#include "settings/settings.h"
#include "task-pool/task-pool.h"
#include "websocket_client/ssl_context.h"
#include "websocket_client/websocker_event_handler.h"
#include "websocket_client/websocket_event.h"
#include "websocket_client/websocket_session.h"
#include "ws_fixture.h"

namespace {

namespace velkit = cloud::velkit;
using cloud_double::endpoint_mode;
using testing_support::wait_for;
using velkit::websocket_session;

constexpr const char* session_file = "websocket_session.cpp";
constexpr const char* token = "t0ken-of-the-ws-test";

enum endpoint { serving, tls12_only, wrong_san, refusing, stalling };

cloud_double::endpoint_options endpoint_in(endpoint_mode mode, bool tls12_only = false) {
  cloud_double::endpoint_options options;
  options.mode = mode;
  options.tls.tls12_only = tls12_only;
  return options;
}

class WebSocketSession : public ::testing::Test {
 protected:
  WebSocketSession()
      : server_(ws_test::double_options({endpoint_in(endpoint_mode::serve), endpoint_in(endpoint_mode::serve, true),
                                         endpoint_in(endpoint_mode::wrong_san), endpoint_in(endpoint_mode::refuse),
                                         endpoint_in(endpoint_mode::stall)})) {
    server_.behaviour().add_token(token, std::chrono::hours(1));
  }
  ~WebSocketSession() override {
    // The pool first: no callback runs into the owner once it is gone.
    pool_.stop();
    server_.stop();
  }

  velkit::connection_info info(endpoint e = serving, const std::string& host = "localhost") const {
    return {host, server_.port(e), "ver1/websocket", token, std::chrono::seconds(20)};
  }
  std::shared_ptr<websocket_session> make(velkit::connection_info info) {
    return std::make_shared<websocket_session>(log_, pool_, tls_.context(), lookups_, std::move(info),
                                               owner_.data_callback(), owner_.error_callback());
  }
  std::shared_ptr<websocket_session> open(velkit::connection_info info) {
    auto session = make(std::move(info));
    session->run();
    EXPECT_TRUE(wait_for([&] { return server_.websocket_count() == 1; }));
    return session;
  }
  std::vector<std::string> from_client() {
    std::vector<std::string> out;
    for (const auto& m : server_.recording().ws_messages())
      if (m.from_client) out.push_back(m.data);
    return out;
  }

  std::shared_ptr<testing_support::capturing_sink> sink_ = testing_support::capturing_sink::create();
  qvlog::sublogger log_ = sink_->sublogger("websocket");
  ws_test::log_view logs_{sink_};
  const testing_support::pki::test_pki& pki_ = testing_support::pki::shared();
  cloud_double::server server_;
  ws_test::recording_owner owner_;
  velkit::ssl_context_wrapper tls_{log_, ws_test::client_ssl(pki_), boost::asio::ssl::context::tlsv13};
  velkit::task_pool pool_{log_, 2};
  std::shared_ptr<velkit::name_lookup> lookups_ = velkit::name_lookup::create();
};

TEST_F(WebSocketSession, UpgradeCarriesTheDesignedHeadersAndTlsDetails) {
  struct row {
    const char* host;
    const char* sni;  // never for an address
  } rows[] = {{"localhost", "localhost"}, {"127.0.0.1", ""}};
  for (const auto& r : rows) {
    server_.recording().clear();
    auto session = open(info(serving, r.host));
    const auto requests = server_.recording().requests();
    ASSERT_EQ(requests.size(), 1u) << r.host;
    const auto& req = requests[0].req;
    const std::string host = std::string(r.host) + ":" + std::to_string(server_.port());
    EXPECT_EQ(req.path, "/ver1/websocket");
    ASSERT_NE(req.header("host"), nullptr);
    EXPECT_EQ(*req.header("host"), host);
    ASSERT_NE(req.header("user-agent"), nullptr);
    EXPECT_EQ(*req.header("user-agent"), "Boost.Beast/322 websocket-client-async-ssl");
    ASSERT_NE(req.header("authorization"), nullptr);
    EXPECT_EQ(*req.header("authorization"), std::string("Bearer ") + token);
    const auto& tls = requests[0].connection;
    EXPECT_EQ(tls.tls_version, "TLSv1.3");
    EXPECT_EQ(tls.sni, r.sni);
    EXPECT_FALSE(tls.client_subject.empty());
    ASSERT_TRUE(tls.fingerprint_ext.has_value());
    EXPECT_EQ(*tls.fingerprint_ext, pki_.fingerprint);
    EXPECT_TRUE(logs_.has(session_file, "starting async handshake with " + host + "/ver1/websocket"));
    session->close();
    ASSERT_TRUE(wait_for([&] { return server_.websocket_count() == 0; }));
  }
  EXPECT_TRUE(logs_.has(session_file, "starting websocket session, start async_resolve: localhost:" +
                                          std::to_string(server_.port()) + "/ver1/websocket"));
  EXPECT_TRUE(logs_.has(session_file, "starting async connect with 20000ms timeout"));
  EXPECT_TRUE(logs_.has("ssl_context.cpp",
                        "Use fingerprint " + pki_.fingerprint.substr(0, 2) + "****** for ws client ssl hello"));
  for (const auto& record : logs_.records())
    EXPECT_EQ(record.text.find(token), std::string::npos) << record.text;
}

TEST_F(WebSocketSession, RefusalsAreLoggedAndOnly401ReachesTheOwner) {
  struct row {
    const char* name;
    endpoint where;
    int upgrade_status;  // 0: the double checks the token
    const char* token;
    const char* error_start;
    bool unauthorized;
  } rows[] = {
      {"server speaks TLS 1.2 only", tls12_only, 0, token, "ssl_handshake: ", false},
      {"certificate names another host", wrong_san, 0, token, "ssl_handshake: ", false},
      {"nobody listens", refusing, 0, token, "connect: ", false},
      {"unknown token", serving, 0, "not-a-token", "handshake: ", true},
      {"forbidden", serving, 403, token, "handshake: ", false},
      {"server error", serving, 500, token, "handshake: ", false},
  };
  for (const auto& r : rows) {
    sink_->clear();
    const auto reported_before = owner_.errors().size();
    server_.behaviour().set_websocket_options({.upgrade_status = r.upgrade_status});
    auto i = info(r.where);
    i.auth_token = r.token;
    auto session = make(std::move(i));
    std::weak_ptr<websocket_session> weak = session;
    session->run();
    session.reset();
    // The chain ends by itself, and the session goes with it.
    ASSERT_TRUE(wait_for([&] { return weak.expired(); })) << r.name;
    const auto errors = logs_.lines(session_file, r.error_start);
    EXPECT_EQ(errors.size(), 1u) << r.name;
    const auto reported = owner_.errors();
    if (r.unauthorized) {
      ASSERT_EQ(reported.size(), reported_before + 1) << r.name;
      EXPECT_EQ(reported.back(), std::make_pair(true, std::string("server status unauthorized")));
    } else {
      EXPECT_EQ(reported.size(), reported_before) << r.name;
    }
    EXPECT_EQ(server_.websocket_count(), 0u) << r.name;
  }
  // The refused handshakes never reached the upgrade.
  for (const auto& c : server_.recording().connections()) {
    if (c.endpoint == tls12_only || c.endpoint == wrong_san) {
      EXPECT_TRUE(c.refused) << c.endpoint;
    }
  }
}

TEST_F(WebSocketSession, WritesBeforeAndDuringTheUpgradeLeaveInOrderAfterIt) {
  auto session = make(info());
  session->write("one");
  session->run();
  for (const char* text : {"two", "three", "four"})
    session->write(text);
  ASSERT_TRUE(wait_for([&] { return server_.websocket_count() == 1; }));
  session->write("five");
  const std::vector<std::string> expected = {"one", "two", "three", "four", "five"};
  ASSERT_TRUE(wait_for([&] { return from_client().size() == expected.size(); }));
  EXPECT_EQ(from_client(), expected);

  // Reads: each message its own text, in order.
  server_.ws_send_raw("first");
  server_.ws_send_event(1, "");
  ASSERT_TRUE(wait_for([&] { return owner_.data().size() == 2; }));
  EXPECT_EQ(owner_.data(), (std::vector<std::string>{"first", R"({"data":"","type":1})"}));
  EXPECT_TRUE(logs_.has(session_file, "new data arrived: first"));
}

// A settings push carries the service's settings document, which may name an endpoint
// with its password: at debug the received line shows the push's length, never its data,
// while the owner still gets the message whole.
TEST_F(WebSocketSession, ASettingsPushIsLoggedWithoutItsDocument) {
  const std::string password = "pa55-of-the-push";
  cloud::settings::RemoteSettingsT remote;
  remote.connection = std::make_unique<cloud::settings::ConnectionT>();
  remote.connection->endpoints = {"https://user:" + password + "@localhost:443"};
  const std::string data = cloud_double::base64(cloud_double::remote_settings_buffer(remote));
  ASSERT_TRUE(log_.is_logged(qvlog::levels::dbg));
  auto session = open(info());
  server_.ws_send_event(0, data);
  server_.ws_send_event(64, "what?");
  ASSERT_TRUE(wait_for([&] { return owner_.data().size() == 2; }));
  EXPECT_NE(owner_.data()[0].find(data), std::string::npos);
  EXPECT_TRUE(logs_.has(session_file,
                        "new data arrived: {\"data\":\"<" + std::to_string(data.size()) + " bytes>\",\"type\":0}"));
  // Other events are logged as they came.
  EXPECT_TRUE(logs_.has(session_file, "new data arrived: " + owner_.data()[1]));
  for (const auto& record : logs_.records()) {
    EXPECT_EQ(record.text.find(data), std::string::npos) << record.text;
    EXPECT_EQ(record.text.find(password), std::string::npos) << record.text;
  }
}

TEST_F(WebSocketSession, TheEndOfTheChannelReachesTheOwnerOnce) {
  struct row {
    const char* name;
    void (cloud_double::server::*end)();
  } rows[] = {{"normal close", &cloud_double::server::ws_close}, {"reset", &cloud_double::server::ws_reset}};
  for (const auto& r : rows) {
    sink_->clear();
    auto session = open(info());
    const auto before = owner_.errors().size();
    (server_.*r.end)();
    ASSERT_TRUE(wait_for([&] { return owner_.errors().size() == before + 1; })) << r.name;
    EXPECT_FALSE(owner_.errors().back().first) << r.name;
    EXPECT_EQ(owner_.errors().back().second.rfind("read: ", 0), 0u) << r.name;
    // A write on the ended session fails with its own line and reports nothing more.
    session->write("late");
    ASSERT_TRUE(logs_.wait_for_line(session_file, "write: ")) << r.name;
    session->close();
    ASSERT_TRUE(logs_.wait_for_line(session_file, "ws is already closed")) << r.name;
    EXPECT_EQ(owner_.errors().size(), before + 1) << r.name;
  }
}

TEST_F(WebSocketSession, OwnersCloseIsANormalCloseAndReportsNothing) {
  auto session = open(info());
  // The server counts the session once it has answered the upgrade; the close tested here
  // is the one of an open session, so the client must have read that answer too (on a busy
  // machine it may still be on its way).
  ASSERT_TRUE(logs_.wait_for_line(session_file, "handshake finished"));
  session->close();
  ASSERT_TRUE(wait_for([&] { return !server_.recording().ws_ends().empty(); }));
  const auto end = server_.recording().ws_ends()[0];
  EXPECT_TRUE(end.close_frame);
  EXPECT_EQ(end.close_code, 1000);
  std::weak_ptr<websocket_session> weak = session;
  session.reset();
  ASSERT_TRUE(wait_for([&] { return weak.expired(); }));
  EXPECT_TRUE(owner_.errors().empty());
  EXPECT_TRUE(logs_.has(session_file, "starting async close"));
}

TEST_F(WebSocketSession, CloseWhileConnectingStopsTheChain) {
  // The stalling endpoint accepts and never answers the TLS handshake.
  auto session = make(info(stalling));
  std::weak_ptr<websocket_session> weak = session;
  session->run();
  ASSERT_TRUE(logs_.wait_for_line(session_file, "starting async ssl handshake with "));
  session->close();
  session.reset();
  ASSERT_TRUE(wait_for([&] { return weak.expired(); }));
  EXPECT_TRUE(logs_.has(session_file, "ws is already closed"));
  EXPECT_TRUE(logs_.lines(session_file, "ssl_handshake: ").empty());
  EXPECT_TRUE(owner_.errors().empty());
}

// The owner answers a message and closes the session from its data callback, in either
// order, while the answer may still be on its way: the message being written stays whole
// until its write ends, queued ones are dropped, and the session ends cleanly.
TEST_F(WebSocketSession, CloseAndWriteFromTheDataCallbackInEitherOrder) {
  struct row {
    const char* name;
    bool write_first;
  } rows[] = {{"write then close", true}, {"close then write", false}};
  for (const auto& r : rows) {
    server_.recording().clear();
    sink_->clear();
    std::weak_ptr<websocket_session> weak;
    auto session = std::make_shared<websocket_session>(
        log_, pool_, tls_.context(), lookups_, info(),
        [&weak, write_first = r.write_first](std::string) {
          const auto self = weak.lock();
          if (!self) return;
          if (write_first) self->write("answer");
          self->close();
          if (!write_first) self->write("answer");
        },
        owner_.error_callback());
    weak = session;
    session->run();
    ASSERT_TRUE(wait_for([&] { return server_.websocket_count() == 1; })) << r.name;
    server_.ws_send_raw("question");
    ASSERT_TRUE(wait_for([&] { return !server_.recording().ws_ends().empty(); })) << r.name;
    session.reset();
    ASSERT_TRUE(wait_for([&] { return weak.expired(); })) << r.name;
    const auto end = server_.recording().ws_ends()[0];
    EXPECT_TRUE(end.close_frame) << r.name;
    EXPECT_EQ(end.close_code, 1000) << r.name;
    if (r.write_first) {
      EXPECT_EQ(from_client(), std::vector<std::string>{"answer"}) << r.name;
    } else {
      EXPECT_TRUE(from_client().empty()) << r.name;
      EXPECT_TRUE(logs_.has(
          session_file, "write: " + boost::asio::error::make_error_code(boost::asio::error::not_connected).message()))
          << r.name;
    }
  }
  EXPECT_TRUE(owner_.errors().empty());
}

// A close that meets a stream of answers still being written (the service pinging fast, the
// owner answering each ping) ends the session without touching a dropped message.
TEST_F(WebSocketSession, CloseRacingAStreamOfAnswers) {
  for (int round = 0; round < 12; ++round) {
    // The callback reads `weak` on a session thread; the mutex orders that read before the
    // next round's assignment (expired() alone does not synchronise).
    std::mutex weak_mutex;
    std::weak_ptr<websocket_session> weak;
    std::atomic<int> received = 0;
    auto session = std::make_shared<websocket_session>(
        log_, pool_, tls_.context(), lookups_, info(),
        [&weak, &weak_mutex, &received](std::string) {
          ++received;
          std::shared_ptr<websocket_session> self;
          {
            std::lock_guard lock(weak_mutex);
            self = weak.lock();
          }
          if (self) self->write(R"({"data":"","type":2})");
        },
        [](bool, const std::string&) {});
    {
      std::lock_guard lock(weak_mutex);
      weak = session;
    }
    session->run();
    ASSERT_TRUE(wait_for([&] { return server_.websocket_count() == 1; })) << round;
    for (int i = 0; i < 40; ++i)
      server_.ws_send_event(1, "");
    // Close once some answers are under way, while later pings still arrive.
    ASSERT_TRUE(wait_for([&] { return received >= 1 + round % 8; })) << round;
    session->close();
    session.reset();
    ASSERT_TRUE(wait_for([&] {
      std::lock_guard lock(weak_mutex);
      return weak.expired();
    })) << round;
    ASSERT_TRUE(wait_for([&] { return server_.websocket_count() == 0; })) << round;
  }
}

// A settings push travels from the double through the session and the event handler into
// the settings hub; a push that is not Base64, or not a settings document, changes nothing.
class NullSubscriber : public velkit::subscriber_iface {
 public:
  void subscribe(const qvlog::sublogger&, std::shared_ptr<velkit::settings>, const std::string&,
                 velkit::websocket_event_callback&&) override {}
  void unsubscribe() override {}
};

TEST_F(WebSocketSession, SettingsPushReachesTheHubAndBadPushesAreRefused) {
  qvlog::sublogger settings_log = sink_->sublogger("settings", qvlog::levels::err);
  auto hub = std::make_shared<velkit::settings>(settings_log);
  std::atomic<int> notified = 0;
  hub->subscribe<cloud::settings::WebSocketT>([&] { ++notified; }, "test");
  velkit::websocket_event_handler handler(log_, hub, std::make_unique<velkit::settings_saver_impl>(log_, hub),
                                          std::make_unique<NullSubscriber>());
  auto session = std::make_shared<websocket_session>(
      log_, pool_, tls_.context(), lookups_, info(),
      [&](std::string text) {
        const velkit::websocket_event event(text);
        handler.websocket_event_callback(event.type(), std::string(event.data()));
      },
      [](bool, const std::string&) {});
  session->run();
  ASSERT_TRUE(wait_for([&] { return server_.websocket_count() == 1; }));

  cloud::settings::RemoteSettingsT remote;
  remote.websocket = std::make_unique<cloud::settings::WebSocketT>();
  remote.websocket->ping_period_s = 77;
  const std::string valid = cloud_double::base64(cloud_double::remote_settings_buffer(remote));
  std::string broken = valid;
  broken.insert(8, "\n");
  struct row {
    const char* name;
    std::string data;
    const char* why;
  } rows[] = {
      {"not Base64", "not*base64", "attempt to decode a value not in base64 char set"},
      {"Base64 broken by a line", broken, "attempt to decode a value not in base64 char set"},
      {"not a settings document", cloud_double::base64("\x01\x02\x03 not a flatbuffer"), "invalid remote settings fb"},
      {"empty", "", "invalid remote settings fb"},
  };
  for (const auto& r : rows) {
    sink_->clear();
    server_.ws_send_event(0, r.data);
    ASSERT_TRUE(logs_.wait_for_line("websocker_event_handler.cpp", "failed to save settings")) << r.name;
    EXPECT_EQ(logs_.lines("websocker_event_handler.cpp"),
              std::vector<std::string>{std::string("failed to save settings from websocket client: ") + r.why})
        << r.name;
    EXPECT_EQ(notified, 0) << r.name;
    EXPECT_EQ(hub->get<cloud::settings::WebSocketT>().ping_period_s, 300u) << r.name;
  }
  server_.ws_send_event(0, valid);
  ASSERT_TRUE(wait_for([&] { return hub->get<cloud::settings::WebSocketT>().ping_period_s == 77; }));
  EXPECT_TRUE(wait_for([&] { return notified == 1; }));
  session->close();
  // The handler and the hub go before the pool: stop it here.
  pool_.stop();
}

}  // namespace
