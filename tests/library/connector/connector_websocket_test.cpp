// The connector over the real WebSocket event handler, as the facade builds it: the channel
// follows the connected endpoint and is closed by the failure path.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "rest_connector_fixture.h"
#include "settings/settings-saver.h"
#include "wait_for.h"
#include "websocket_client/subscriber.h"
#include "websocket_client/websocker_event_handler.h"

namespace connector_test {
namespace {

using testing_support::wait_for;

// Stands in for the owner of the WebSocket client: records what the handler asks of it.
class recording_subscriber final : public velkit::subscriber_iface {
 public:
  // State shared by the fixture and the subscriber it hands to the handler; the mutex guards both
  // fields because the test reads them while the handler may be writing them from another thread.
  struct calls {
    std::mutex mutex;
    std::vector<std::string> events;
    velkit::websocket_event_callback callback;
  };
  explicit recording_subscriber(std::shared_ptr<calls> calls) : calls_(std::move(calls)) {}
  void subscribe(const qvlog::sublogger&, std::shared_ptr<velkit::settings>, const std::string& url,
                 velkit::websocket_event_callback&& callback) override {
    std::lock_guard<std::mutex> lock(calls_->mutex);
    calls_->events.push_back("subscribe " + url);
    // Only the latest callback is kept, so a second subscribe replaces the first.
    calls_->callback = std::move(callback);
  }
  void unsubscribe() override {
    std::lock_guard<std::mutex> lock(calls_->mutex);
    calls_->events.push_back("unsubscribe");
  }

 private:
  // Shared ownership keeps the record alive after the handler, which owns the subscriber, drops
  // it.
  std::shared_ptr<calls> calls_;
};

class ConnectorWebSocket : public double_fixture {
 protected:
  ConnectorWebSocket() {
    // A short reconnect delay so the reconnect the tests wait for follows the failure quickly.
    settings_->modify<fs::ConnectionRecoveryT>([](fs::ConnectionRecoveryT& t) { t.reconnect_delay_ms = 100; });
    // A single endpoint, so the URL logged on connect and the URL passed to subscribe both equal
    // server_.url().
    settings_->modify<fs::ConnectionT>([&](fs::ConnectionT& t) { t.endpoints = {server_.url()}; });
  }
  // Stops the server first, then the connector, swallowing any exception from stop because a
  // destructor must not throw.
  ~ConnectorWebSocket() override {
    server_.stop();
    try {
      if (connector_) connector_->stop();
    } catch (const std::exception&) {
    }
    connector_.reset();
  }
  // Counts exact matches in the "connector.h" log; a count of 2 means the first connect plus one
  // reconnect.
  std::size_t count_connected(const std::string& url) const {
    const auto all = lines_of("connector.h");
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), "client connected to endpoint " + url));
  }
  // Returns a copy taken under the lock, so callers can index it while the handler keeps
  // appending.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(calls_->mutex);
    return calls_->events;
  }

  velkit::task_pool timers_{log_, 2};
  velkit::task_pool pool_{log_, 2};
  std::shared_ptr<recording_subscriber::calls> calls_ = std::make_shared<recording_subscriber::calls>();
  std::shared_ptr<velkit::websocket_event_handler> handler_ = std::make_shared<velkit::websocket_event_handler>(
      log_, settings_, std::make_unique<velkit::settings_saver_impl>(log_, settings_),
      std::make_unique<recording_subscriber>(calls_));
  // Members are initialised in declaration order, so timers_, pool_ and handler_ already exist
  // when the connector is built from them.
  std::shared_ptr<velkit::connector_iface> connector_ = velkit::make_connector(
      log_, settings_, std::make_shared<adaptive_t>(log_, settings_, timers_), handler_,
      std::make_shared<client_t>(log_, settings_, std::make_shared<velkit::rest_metric>()), pool_);
};

TEST_F(ConnectorWebSocket, TheChannelFollowsTheConnectedEndpoint) {
  connector_->run();
  connector_->connect();
  const std::string url = server_.url();
  ASSERT_TRUE(logged("connector.h", "client connected to endpoint " + url));
  EXPECT_EQ(events(), std::vector<std::string>{"subscribe " + url});
  {
    std::lock_guard<std::mutex> lock(calls_->mutex);
    EXPECT_TRUE(static_cast<bool>(calls_->callback));  // the handler's event callback
  }

  server_.behaviour().revoke_tokens();
  // Revoked tokens make the send fail with response_code_error, which drives the connector's
  // failure path.
  EXPECT_THROW(connector_->send(velkit::check_detect_request_data("00ff"), nullptr), velkit::response_code_error);
  // Checked right after the throw, without waiting, so the unsubscribe must already have happened
  // by the time send returned.
  ASSERT_GE(events().size(), 2u);
  EXPECT_EQ(events()[1], "unsubscribe");  // closed by the failure path
  // The new subscribe comes from the reconnect after the delay, so it is polled for.
  ASSERT_TRUE(wait_for([&] { return events().size() >= 3; }));
  EXPECT_EQ(events()[2], "subscribe " + url);  // and opened again by the reconnect
}

// The same with the real subscriber: the channel is up at the double after a connect, carries
// pushed settings into the hub, and is closed and reopened around a reconnect.
class ConnectorWebSocketChannel : public ConnectorWebSocket {
 protected:
  // A second handler and connector over the real subscriber; the base fixture's connector_ is
  // still built but is never run in these tests.
  std::shared_ptr<velkit::websocket_event_handler> real_handler_ = std::make_shared<velkit::websocket_event_handler>(
      log_, settings_, std::make_unique<velkit::settings_saver_impl>(log_, settings_),
      std::make_unique<velkit::subscriber>());
  std::shared_ptr<velkit::connector_iface> real_ = velkit::make_connector(
      log_, settings_, std::make_shared<adaptive_t>(log_, settings_, timers_), real_handler_,
      std::make_shared<client_t>(log_, settings_, std::make_shared<velkit::rest_metric>()), pool_);

  // Runs before the base destructor, so real_ is stopped and released while the server double it
  // talks to is already stopped.
  ~ConnectorWebSocketChannel() override {
    server_.stop();
    try {
      real_->stop();
    } catch (const std::exception&) {
    }
    real_.reset();
    real_handler_.reset();
  }
};

TEST_F(ConnectorWebSocketChannel, TheChannelIsUpAndCarriesPushedSettings) {
  real_->run();
  real_->connect();
  const std::string url = server_.url();
  ASSERT_TRUE(logged("connector.h", "client connected to endpoint " + url));
  // One socket at the double shows the real subscriber opened the channel after the connect.
  ASSERT_TRUE(wait_for([&] { return server_.websocket_count() == 1; }));

  // Each sub-table is allocated; only check_diff_period_ms carries a distinct value, 4321, for the
  // test to look for.
  fs::RemoteSettingsT pushed;
  pushed.connection = std::make_unique<fs::ConnectionT>();
  pushed.connection->endpoints = {url};
  pushed.check = std::make_unique<fs::CheckT>();
  pushed.check->check_url = std::make_unique<fs::CheckUrlT>();
  pushed.check->check_file = std::make_unique<fs::CheckFileT>();
  pushed.timer = std::make_unique<fs::TimerT>();
  pushed.timer->check_diff_period_ms = 4321;
  pushed.cache = std::make_unique<fs::CacheT>();
  pushed.cache->enabled_url_types = std::make_unique<fs::CacheEnabledURLTypesT>();
  pushed.cache->enabled_detects_types = std::make_unique<fs::CacheEnabledDetectsTypesT>();
  pushed.payload = std::make_unique<fs::PayloadT>();
  pushed.payload_filters = std::make_unique<fs::PayloadFiltersT>();
  pushed.statistics = std::make_unique<fs::StatisticsT>();
  pushed.websocket = std::make_unique<fs::WebSocketT>();
  pushed.adaptive_timeout_params = std::make_unique<fs::AdaptiveTimeoutParamsT>();
  server_.ws_push_settings(pushed);
  // Seeing 4321 in settings_ shows the push crossed the socket, the handler and the settings saver
  // into the hub.
  ASSERT_TRUE(wait_for([&] { return settings_->get<fs::TimerT>().check_diff_period_ms == 4321u; }));

  server_.behaviour().revoke_tokens();
  EXPECT_THROW(real_->send(velkit::check_detect_request_data("00ff"), nullptr), velkit::response_code_error);
  ASSERT_TRUE(wait_for([&] { return count_connected(url) == 2; }));
  // After the reconnect the double again sees exactly one socket, not the old one left open beside
  // a new one.
  ASSERT_TRUE(wait_for([&] { return server_.websocket_count() == 1; }));
}

}  // namespace
}  // namespace connector_test
