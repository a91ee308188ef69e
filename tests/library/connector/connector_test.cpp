// The connector against the cloud double, with the reconnect delay and the settings poll
// shortened through the settings: connecting, login and token rules, 401 handling,
// rotation with back-off, redirects, the adaptive verdict and stop with work in flight.
#include "connector/connector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rest_connector_fixture.h"
#include "wait_for.h"

namespace connector_test {
namespace {

using namespace std::chrono_literals;
using testing_support::wait_for;

// Stands in for the WebSocket event handler: records what the connector asks of it.
class recording_subscriber {
 public:
  void subscribe(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("subscribe " + url);
  }
  void unsubscribe() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("unsubscribe");
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

using connector_t = velkit::connector<recording_subscriber, rest_connector_t, velkit::task_pool>;

constexpr std::int64_t recovery_ms = 150;

fs::RemoteSettingsT remote(const std::vector<std::string>& endpoints, std::uint32_t settings_period_s,
                           std::uint32_t check_diff_period_ms) {
  fs::RemoteSettingsT r;
  r.connection = std::make_unique<fs::ConnectionT>();
  r.connection->endpoints = endpoints;
  r.check = std::make_unique<fs::CheckT>();
  r.check->check_url = std::make_unique<fs::CheckUrlT>();
  r.check->check_file = std::make_unique<fs::CheckFileT>();
  r.timer = std::make_unique<fs::TimerT>();
  r.timer->settings_period_s = settings_period_s;
  r.timer->check_diff_period_ms = check_diff_period_ms;
  r.cache = std::make_unique<fs::CacheT>();
  r.cache->enabled_url_types = std::make_unique<fs::CacheEnabledURLTypesT>();
  r.cache->enabled_detects_types = std::make_unique<fs::CacheEnabledDetectsTypesT>();
  r.payload = std::make_unique<fs::PayloadT>();
  r.payload_filters = std::make_unique<fs::PayloadFiltersT>();
  r.statistics = std::make_unique<fs::StatisticsT>();
  r.websocket = std::make_unique<fs::WebSocketT>();
  r.adaptive_timeout_params = std::make_unique<fs::AdaptiveTimeoutParamsT>();
  return r;
}

class Connector : public double_fixture {
 protected:
  explicit Connector(std::size_t endpoints = 1) : double_fixture(endpoints) {
    settings_->modify<fs::ConnectionRecoveryT>([](fs::ConnectionRecoveryT& t) { t.reconnect_delay_ms = recovery_ms; });
    settings_->modify<fs::CredentialsT>([](fs::CredentialsT& t) {
      t.client_id = "client-1";
      t.system_info = "test host";
      t.platform = 1;
      t.beta = true;
    });
    use_endpoints({server_.url()});
    serve_settings({server_.url()}, 300, 12345);
  }
  ~Connector() override {
    server_.stop();
    if (connector_) {
      try {
        connector_->stop();
      } catch (const std::exception&) {
      }
    }
    connector_.reset();
  }

  void use_endpoints(const std::vector<std::string>& endpoints) {
    settings_->modify<fs::ConnectionT>([&](fs::ConnectionT& t) { t.endpoints = endpoints; });
  }
  void serve_settings(const std::vector<std::string>& endpoints, std::uint32_t period_s, std::uint32_t diff_ms,
                      cloud_double::server* on = nullptr) {
    (on ? on : &server_)->behaviour().set_remote_settings(remote(endpoints, period_s, diff_ms));
  }
  void make() {
    connector_ = velkit::make_connector(log_, settings_, adaptive_, subscriber_, client_, pool_);
    impl_ = std::dynamic_pointer_cast<connector_t>(connector_);
    ASSERT_NE(impl_, nullptr);
  }
  std::size_t count_lines(const std::string& file, const std::string& line) const {
    const auto all = lines_of(file);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }
  bool connected_times(const std::string& url, std::size_t n) {
    return wait_for([&] { return count_lines("connector.h", "client connected to endpoint " + url) >= n; });
  }
  // The delays, in ms, of the connect tasks posted after failures, in posting order.
  std::vector<std::int64_t> failure_delays() const {
    std::vector<std::int64_t> out;
    for (const auto& text : sink_->texts()) {
      const auto line = testing_support::strip_source_prefix(text);
      if (line.rfind("timer task connect to ", 0) != 0 || line.find(" due to failed connect to ") == std::string::npos)
        continue;
      const auto at = line.rfind("posted with delay: ");
      out.push_back(std::stoll(line.substr(at + 19)));
    }
    return out;
  }
  std::optional<velkit::check_url_response_data> check_url() {
    return connector_->send(velkit::check_url_request_data("http://a.example/", {}, ""), nullptr);
  }

  velkit::task_pool timers_{log_, 2};
  velkit::task_pool pool_{log_, 2};
  std::shared_ptr<adaptive_t> adaptive_ = std::make_shared<adaptive_t>(log_, settings_, timers_);
  std::shared_ptr<client_t> client_ =
      std::make_shared<client_t>(log_, settings_, std::make_shared<velkit::rest_metric>());
  std::shared_ptr<recording_subscriber> subscriber_ = std::make_shared<recording_subscriber>();
  std::shared_ptr<velkit::connector_iface> connector_;
  std::shared_ptr<connector_t> impl_;
};

TEST_F(Connector, ConstructionChecksItsDependencies) {
  std::shared_ptr<velkit::settings> no_settings;
  try {
    velkit::make_connector(log_, settings_, adaptive_, std::shared_ptr<recording_subscriber>(), client_, pool_);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "connector::subscriber_ pointer is null");
  }
  EXPECT_THROW(velkit::make_connector(log_, no_settings, adaptive_, subscriber_, client_, pool_),
               std::invalid_argument);
  EXPECT_THROW(velkit::make_connector(log_, settings_, adaptive_, subscriber_, std::shared_ptr<client_t>(), pool_),
               std::invalid_argument);
}

TEST_F(Connector, RunOnceThenConnectLogsInAppliesSettingsAndSubscribes) {
  make();
  connector_->run();
  connector_->run();  // does nothing
  const std::string url = server_.url();
  EXPECT_EQ(count_lines("connector.h", "apply new endpoints: " + url), 1u);
  EXPECT_TRUE(logged("connector.h", "rest client is not created yet, do not reconnect"));
  EXPECT_TRUE(logged("connector.h", "new adaptive timeout setting applied: 1000"));
  // Setting endpoints up before the first connect and stopping a connector that never
  // connected are routine: stop does nothing, and neither logs a warning or an error.
  EXPECT_NO_THROW(connector_->stop());
  EXPECT_TRUE(logged("connector.h", "rest client is not running, nothing to stop"));
  EXPECT_EQ(sink_->texts_up_to(qvlog::levels::wrn), std::vector<std::string>{});
  EXPECT_THROW(check_url(), velkit::rest_error);  // "rest client not runned"

  connector_->connect();
  const std::vector<std::string> expected = {
      "try to connect to " + url,
      "try to login in " + url +
          " with credentials: {client_id: client-1, system_info: test host, version: 11.1.0, platform: pt_linux, beta: "
          "yes}",
      "successfuly logined in " + url + ", token will be valid for 3600s",
      "try to apply new settings",
      "client connected to endpoint " + url,
  };
  std::vector<std::string> seen;
  for (const auto& line : lines_of("connector.h")) {
    if (std::find(expected.begin(), expected.end(), line) != expected.end()) seen.push_back(line);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(subscriber_->events(), std::vector<std::string>{"subscribe " + url});
  EXPECT_EQ(settings_->get<fs::TimerT>().check_diff_period_ms, 12345u);  // the service's settings
  EXPECT_TRUE(sink_->contains("timer task post_token_renew_task posted with delay: 3580000ms"));
  const auto issued = server_.behaviour().issued_tokens();
  EXPECT_NE(std::find(issued.begin(), issued.end(), settings_->get<fs::AuthTokenT>().token), issued.end());
  EXPECT_NE(settings_->get<fs::AuthTokenT>().token, token);
  ASSERT_TRUE(check_url().has_value());

  // The periodic poll follows the service's settings.
  serve_settings({url}, 1, 23456);
  connector_->connect();  // loads the one-second poll period
  ASSERT_TRUE(wait_for([&] { return settings_->get<fs::TimerT>().check_diff_period_ms == 23456u; }));
  serve_settings({url}, 1, 34567);
  ASSERT_TRUE(wait_for([&] { return settings_->get<fs::TimerT>().check_diff_period_ms == 34567u; }));
}

TEST_F(Connector, TokenLifetimeRules) {
  make();
  connector_->run();
  server_.behaviour().set_token_lifetime(60s);
  const auto before = std::chrono::steady_clock::now();
  connector_->connect();
  ASSERT_TRUE(logged("connector.h", "client connected to endpoint " + server_.url()));
  EXPECT_TRUE(sink_->contains("timer task post_token_renew_task posted with delay: 40000ms"));
  const auto expires = impl_->rest()->token_lifetime_watcher_->expires_at();
  EXPECT_GE(expires, before + 50s);
  EXPECT_LE(expires, std::chrono::steady_clock::now() + 50s);

  server_.behaviour().set_token_lifetime(59s);
  connector_->connect();
  const std::string url = server_.url();
  EXPECT_TRUE(logged("connector.h", "failed to login because of token lifetime is too short"));
  EXPECT_TRUE(logged("connector.h", "failed to connect to " + url +
                                        " because of failed to login because of token lifetime is too short"));
  ASSERT_FALSE(failure_delays().empty());
  EXPECT_EQ(failure_delays().front(), recovery_ms);                          // later retries of the same refusal grow
  EXPECT_EQ(impl_->rest()->token_lifetime_watcher_->expires_at(), expires);  // the old expiry stays
  EXPECT_EQ(subscriber_->events().back(), "unsubscribe");
}

TEST_F(Connector, RevokedTokenOnACheckReconnectsAndA500DoesNot) {
  make();
  connector_->run();
  connector_->connect();
  const std::string url = server_.url();
  ASSERT_TRUE(connected_times(url, 1));
  server_.behaviour().revoke_tokens();
  try {
    check_url();
    FAIL() << "no exception";
  } catch (const velkit::response_code_error& e) {
    EXPECT_EQ(e.rc(), 401);
  }
  EXPECT_TRUE(logged("connector.h", "response status 401 Unauthorized, expire current token and try to reconnect"));
  EXPECT_TRUE(sink_->contains("timer task connect to " + url + " due to failed connect to " + url +
                              " posted with delay: " + std::to_string(recovery_ms) + "ms"));
  ASSERT_TRUE(connected_times(url, 2));
  const auto failures = failure_delays().size();

  server_.behaviour().set_scenario("/ver1/checkDiff", cloud_double::path_scenario::status_only(500));
  try {
    connector_->send(velkit::check_diff_request_data(velkit::check_type::url, 0));
    FAIL() << "no exception";
  } catch (const velkit::response_code_error& e) {
    EXPECT_EQ(e.rc(), 500);
  }
  EXPECT_EQ(failure_delays().size(), failures);
  EXPECT_FALSE(impl_->rest()->token_lifetime_watcher_->expired());
}

TEST_F(Connector, RevokedTokenOnTheSettingsPollReconnects) {
  serve_settings({server_.url()}, 1, 12345);
  make();
  connector_->run();
  connector_->connect();
  const std::string url = server_.url();
  ASSERT_TRUE(connected_times(url, 1));
  server_.behaviour().revoke_tokens();
  ASSERT_TRUE(
      wait_for([&] { return sink_->contains("failed to request settings because of: response is not 200 (401)"); }));
  ASSERT_TRUE(connected_times(url, 2));
}

// Three endpoints: one refusing connections, one refusing the login, one good that fails its
// first login. Each failure waits one step longer; a success resets the delay.
class ConnectorRotation : public Connector {
 protected:
  ConnectorRotation() : Connector(2) {}
};

TEST_F(ConnectorRotation, BackOffGrowsOverTheRotationAndResetsAfterSuccess) {
  cloud_double::server auth_fails(double_options(pki_));
  cloud_double::path_scenario refuse_login = cloud_double::path_scenario::status_only(401);
  auth_fails.behaviour().set_scenario("/ver1/authenticate", refuse_login);
  server_.set_endpoint_mode(1, cloud_double::endpoint_mode::refuse);
  cloud_double::path_scenario fail_once = cloud_double::path_scenario::status_only(500);
  fail_once.times = 1;
  server_.behaviour().set_scenario("/ver1/authenticate", fail_once);
  const std::string good = server_.url(0);
  const std::vector<std::string> all = {good, server_.url(1), auth_fails.url()};
  use_endpoints(all);
  serve_settings(all, 300, 12345);

  make();
  connector_->run();
  connector_->connect();
  ASSERT_TRUE(connected_times(good, 1));
  const auto delays = failure_delays();
  ASSERT_GE(delays.size(), 3u);
  for (std::size_t i = 0; i < delays.size(); ++i) {
    EXPECT_EQ(delays[i], static_cast<std::int64_t>(i + 1) * recovery_ms) << i;
  }
  // Every endpoint was tried in the rotation, one further endpoint per failure.
  for (const auto& url : all)
    EXPECT_TRUE(logged("connector.h", "try to connect to " + url)) << url;
  EXPECT_TRUE(logged("connector.h", "response status 401 Unauthorized, expire current token and try to reconnect"));

  // The logins that reached a double came at least one delay step apart.
  std::vector<std::chrono::system_clock::time_point> arrivals;
  for (auto* s : {&server_, &auth_fails}) {
    for (const auto& r : s->recording().requests()) {
      if (r.req.path == "/ver1/authenticate") arrivals.push_back(r.arrival);
    }
  }
  std::sort(arrivals.begin(), arrivals.end());
  ASSERT_GE(arrivals.size(), 2u);
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    EXPECT_GE(arrivals[i] - arrivals[i - 1], std::chrono::milliseconds(recovery_ms)) << i;
  }

  // After the success the next failure waits the first step again.
  server_.behaviour().revoke_tokens();
  EXPECT_THROW(check_url(), velkit::response_code_error);
  EXPECT_EQ(failure_delays().back(), recovery_ms);
  auth_fails.stop();
}

class ConnectorRedirect : public Connector {
 protected:
  ConnectorRedirect() : Connector(2) {}
};

TEST_F(ConnectorRedirect, ANewEndpointListFromTheServiceMovesTheConnection) {
  const std::string first = server_.url(0);
  const std::string second = server_.url(1);
  serve_settings({first}, 1, 12345);
  make();
  connector_->run();
  connector_->connect();
  ASSERT_TRUE(connected_times(first, 1));
  serve_settings({second}, 1, 12345);  // the next poll brings the new list
  ASSERT_TRUE(connected_times(second, 1));
  EXPECT_TRUE(logged("connector.h", "apply new endpoints: " + second));
  EXPECT_TRUE(sink_->contains("timer task connect to " + second + " due to redirect from " + first + " to " + second +
                              " posted with delay: 0ms"));
  EXPECT_EQ(subscriber_->events().back(), "subscribe " + second);
  EXPECT_EQ(client_->endpoint(), second);
}

TEST_F(Connector, AdaptiveVerdictSetsTheSlowFlagAndReconnectsWhenDead) {
  make();
  connector_->run();
  connector_->connect();
  const std::string url = server_.url();
  ASSERT_TRUE(connected_times(url, 1));
  auto& rest = *impl_->rest();
  for (int i = 0; i < 40; ++i)
    adaptive_->push_rtt("/checkURL", velkit::request_status_enum::fail, 0ns);
  impl_->process_adaptive_timeout();
  EXPECT_TRUE(rest.slow_connection_.load());
  EXPECT_TRUE(logged("connector.h", "connection is dead for last adaptive_timeout calculation period, reconnect"));
  EXPECT_EQ(count_lines("connector.h", "client connected to endpoint " + url), 2u);  // connect() on this thread
  impl_->process_adaptive_timeout();  // nothing counted: unknown keeps the flag
  EXPECT_TRUE(rest.slow_connection_.load());
  EXPECT_TRUE(logged("connector.h", "connection is unknown for last adaptive_timeout calculation period"));
  for (int i = 0; i < 40; ++i)
    adaptive_->push_rtt("/checkURL", velkit::request_status_enum::success, 200us);
  impl_->process_adaptive_timeout();
  EXPECT_FALSE(rest.slow_connection_.load());
  EXPECT_EQ(rest.adaptive_timeout_ms_.load(), 1);  // written back and applied through the settings
  const auto report = connector_->get_metric()->collect();
  bool dead_counted = false;
  for (const auto& child : report.nested_metrics()) {
    if (child.name() != "connection_state") continue;
    for (const auto& h : child.hit_counters())
      dead_counted |= h.name() == "dead" && h.hit() == 1;
  }
  EXPECT_TRUE(dead_counted);
}

TEST_F(Connector, StopWithConnectsRenewalsAndQueriesInFlight) {
  make();
  connector_->run();
  connector_->connect();
  ASSERT_TRUE(connected_times(server_.url(), 1));
  cloud_double::path_scenario slow;
  slow.delay = 200ms;
  server_.behaviour().set_scenario("/ver1/checkURL", slow);
  server_.behaviour().set_scenario("/ver1/authenticate", slow);
  std::atomic<int> done{0};
  std::vector<std::future<void>> callers;
  for (int i = 0; i < 8; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      for (int k = 0; k < 3; ++k) {
        try {
          check_url();
        } catch (const std::exception&) {
        }
      }
      ++done;
    }));
  }
  connector_->async_connect();                                               // a connect task in flight
  impl_->post_token_renew_task(server_.url(), std::chrono::nanoseconds(0));  // a renewal in flight
  ASSERT_TRUE(wait_for([&] { return sink_->contains("task post_token_renew_task started"); }));
  connector_->stop();
  for (auto& caller : callers)
    ASSERT_EQ(caller.wait_for(60s), std::future_status::ready) << "a caller hangs";
  EXPECT_EQ(done.load(), 8);
  EXPECT_TRUE(logged("connector.h", "rest client stopped"));
  try {
    check_url();
    FAIL() << "no exception";
  } catch (const velkit::rest_error& e) {
    EXPECT_STREQ(e.what(), "rest client not runned");
  }
}

// A stop that meets an attempt under way (a connect on the caller's thread, a connect task,
// a token renewal) lets the attempt fail and posts nothing after it: no reconnect, no
// renewal, so the connector stays stopped until the next connect.
TEST_F(Connector, StopDuringAnAttemptLeavesNothingPending) {
  enum class attempt { caller, task, renewal };
  struct row {
    const char* name;
    attempt how;
  } rows[] = {{"connect on the caller's thread", attempt::caller},
              {"connect task", attempt::task},
              {"token renewal", attempt::renewal}};
  make();
  connector_->run();
  for (const auto& r : rows) {
    server_.behaviour().set_scenario("/ver1/authenticate", cloud_double::path_scenario{});
    connector_->connect();
    ASSERT_TRUE(wait_for([&] { return impl_->rest()->rest_->has_requester(); })) << r.name;
    sink_->clear();
    // The login under way fails whether or not the stop cuts its query short.
    cloud_double::path_scenario slow;
    slow.delay = 300ms;
    slow.status = 500;
    server_.behaviour().set_scenario("/ver1/authenticate", slow);
    std::future<void> caller;
    switch (r.how) {
      case attempt::caller:
        caller = std::async(std::launch::async, [&] { connector_->connect(); });
        break;
      case attempt::task:
        connector_->async_connect();
        break;
      case attempt::renewal:
        impl_->post_token_renew_task(server_.url(), std::chrono::nanoseconds(0));
        break;
    }
    ASSERT_TRUE(wait_for([&] { return sink_->contains("try to login in"); })) << r.name;
    connector_->stop();
    if (caller.valid()) {
      ASSERT_EQ(caller.wait_for(60s), std::future_status::ready) << r.name;
    }
    const std::string failed = r.how == attempt::renewal ? "failed to renew token, reconnect" : "failed to connect to ";
    ASSERT_TRUE(wait_for([&] { return sink_->contains(failed); })) << r.name;
    // The next connect waits for the failure path of the stopped attempt, whose lines come
    // before its "try to connect to".
    server_.behaviour().set_scenario("/ver1/authenticate", cloud_double::path_scenario{});
    connector_->connect();
    std::vector<std::string> between;
    bool stopped = false;
    for (const auto& text : sink_->texts()) {
      const auto line = testing_support::strip_source_prefix(text);
      if (line == "rest client stopped") stopped = true;
      if (stopped && line.rfind("try to connect to ", 0) == 0) break;
      if (stopped && line.rfind("timer task ", 0) == 0 && line.find(" posted with delay: ") != std::string::npos)
        between.push_back(line);
    }
    EXPECT_TRUE(stopped) << r.name;
    EXPECT_TRUE(between.empty()) << r.name << ": " << (between.empty() ? "" : between.front());
    ASSERT_TRUE(connected_times(server_.url(), 1)) << r.name;
  }
}

// The failure path of an attempt that a stop cut short may run only after the next connect
// has succeeded (it waits for the connection lock): it leaves that connection's channel open
// and posts nothing.
TEST_F(Connector, AStoppedAttemptsLateFailureLeavesTheNextConnectionAlone) {
  make();
  connector_->run();
  const auto stopped_epoch = impl_->stop_epoch();
  connector_->connect();
  ASSERT_TRUE(connected_times(server_.url(), 1));
  connector_->stop();
  connector_->connect();
  ASSERT_TRUE(connected_times(server_.url(), 2));
  sink_->clear();
  impl_->on_failed_connect(stopped_epoch);
  EXPECT_EQ(subscriber_->events().back(), "subscribe " + server_.url());
  EXPECT_TRUE(failure_delays().empty());
  EXPECT_TRUE(impl_->rest()->rest_->has_requester());
}

// Stopping waits for no peer: with the service holding every reply and the transport's own
// limit far beyond the test's, the stop ends what is in flight at once. A caller still
// waiting gets the stop's error; a reply that nobody waits for any more is dropped (the
// check counts as failed, and nothing reaches its callback). None of it is an error line.
TEST_F(Connector, StopEndsWhatIsInFlightWithoutWaitingForTheService) {
  auto settings = remote({server_.url()}, 300, 12345);
  settings.connection->http_timeout_ms = 600000;
  server_.behaviour().set_remote_settings(settings);
  make();
  connector_->run();
  connector_->connect();
  ASSERT_TRUE(connected_times(server_.url(), 1));
  ASSERT_EQ(impl_->rest()->http_timeout_ms_.load(), 600000);
  cloud_double::path_scenario held;
  held.hold_until_released = true;
  server_.behaviour().set_scenario("/ver1/checkURL", held);
  server_.behaviour().set_scenario("/ver1/checkDiff", held);
  const auto arrived = [&](const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server_.recording().requests())
      n += r.req.path == path ? 1 : 0;
    return n;
  };

  std::future<std::optional<velkit::check_diff_response_data>> waiting;
  std::future<void> stopping;
  const cloud_double::release_at_end release(server_.behaviour(), {"/ver1/checkURL", "/ver1/checkDiff"});
  impl_->rest()->adaptive_timeout_ms_ = 100;
  std::atomic<int> late{0};
  EXPECT_THROW(connector_->send(velkit::check_url_request_data("http://a.example/", {}, ""),
                                [&](const velkit::check_url_response_data&) { ++late; }),
               velkit::adaptive_timeout_exceeded_exception);
  waiting = std::async(std::launch::async,
                       [&] { return connector_->send(velkit::check_diff_request_data(velkit::check_type::url, 0)); });
  ASSERT_TRUE(wait_for([&] { return arrived("/ver1/checkURL") == 1 && arrived("/ver1/checkDiff") == 1; }));
  sink_->clear();
  stopping = std::async(std::launch::async, [&] { connector_->stop(); });
  ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready) << "the stop waits for the service";
  try {
    waiting.get();
    FAIL() << "the waiting caller was answered";
  } catch (const velkit::rest_error& e) {
    EXPECT_STREQ(e.what(), "rest client stopped");
  }
  const auto m = impl_->rest()->metric_->collect();
  EXPECT_EQ(sum_hits(m, "/checkURL", "fail"), 1);
  EXPECT_EQ(sum_hits(m, "/checkURL", "success"), 0);
  EXPECT_EQ(sum_hits(m, "/checkDiff", "fail"), 1);
  EXPECT_EQ(late.load(), 0);
  EXPECT_TRUE(logged("connector.h", "rest client stopped"));
  EXPECT_EQ(sink_->texts_up_to(qvlog::levels::wrn), std::vector<std::string>{});
}

// A stop that meets a connect attempt under way ends the attempt quietly (its failure lines
// at debug level), whether the attempt's login finds its transport gone already or is cut
// short on the wire.
TEST_F(Connector, AStopDuringAnAttemptWritesNoErrorLine) {
  enum class cut { before_the_login, on_the_wire };
  const struct {
    const char* name;
    cut when;
    std::string reason;
  } rows[] = {
      {"stopped just before the login is sent", cut::before_the_login, "rest client not runned"},
      {"stopped while the login is on the wire", cut::on_the_wire, "rest client stopped"},
  };
  make();
  connector_->run();
  const std::string url = server_.url();
  const auto logins = [&] {
    std::size_t n = 0;
    for (const auto& r : server_.recording().requests())
      n += r.req.path == "/ver1/authenticate" ? 1 : 0;
    return n;
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    sink_->clear();
    std::atomic<bool> stopped{false};
    const cloud_double::release_at_end release(server_.behaviour(), {"/ver1/authenticate"});
    if (r.when == cut::before_the_login) {
      // On the attempt's own thread, after it has begun and before its login is handed over.
      sink_->set_hook([&](const testing_support::captured_record& record) {
        if (record.text.find("try to login in ") != std::string::npos && !stopped.exchange(true)) connector_->stop();
      });
    } else {
      cloud_double::path_scenario held;
      held.hold_until_released = true;
      server_.behaviour().set_scenario("/ver1/authenticate", held);
    }
    const auto before = logins();
    connector_->async_connect();
    if (r.when == cut::on_the_wire) {
      ASSERT_TRUE(wait_for([&] { return logins() > before; }));
      connector_->stop();
    }
    const std::string failed = "failed to connect to " + url + " because of failed to login because of " + r.reason;
    ASSERT_TRUE(wait_for([&] { return logged("connector.h", failed); })) << testing::PrintToString(sink_->texts());
    sink_->set_hook(nullptr);
    EXPECT_EQ(sink_->texts_up_to(qvlog::levels::err), std::vector<std::string>{});
    server_.behaviour().release("/ver1/authenticate");
    server_.behaviour().clear_scenarios();
  }
}

TEST(ConnectorDetail, ReceivedBodiesAreLoggedByLengthAndEscapedPrefix) {
  EXPECT_EQ(velkit::connector_detail::describe_body(std::string("ab\0\"\\\n", 6)), "6 bytes \"ab\\x00\\\"\\\\\\x0a\"");
  EXPECT_EQ(velkit::connector_detail::describe_body(std::string(100, 'x')),
            "100 bytes \"" + std::string(64, 'x') + "\"...");
  // The password of a URL in the body never shows, also where the cut would split it.
  EXPECT_EQ(velkit::connector_detail::describe_body("{\"e\":\"https://u:pw@h.example/\"}"),
            "31 bytes \"{\\\"e\\\":\\\"https://u:<redacted>@h.example/\\\"}\"");
  EXPECT_EQ(velkit::connector_detail::describe_body(std::string(50, 'x') + "https://u:secretpassword@h/"),
            "77 bytes \"" + std::string(50, 'x') + "https://u:<red\"...");
}

}  // namespace
}  // namespace connector_test
