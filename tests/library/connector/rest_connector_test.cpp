// The REST connector against the cloud double: the checks before a query, the waits under
// the adaptive and HTTP time-outs, the late replies, the counters, requester replacement.
#include "connector/rest-connector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rest_connector_fixture.h"
#include "wait_for.h"

namespace connector_test {
namespace {

using namespace std::chrono_literals;
using testing_support::wait_for;
using clock_t_ = std::chrono::steady_clock;

class RestConnector : public double_fixture {
 protected:
  RestConnector() {
    client_->set_endpoint(server_.url());
    rest_ = std::make_shared<rest_connector_t>(log_, settings_, adaptive_, client_);
  }
  ~RestConnector() override {
    server_.stop();
    rest_.reset();
    if (client_) client_->exchange_requester(nullptr);
  }

  void login() { rest_->token_lifetime_watcher_->set(std::chrono::hours(1), clock_t_::now() + std::chrono::hours(1)); }
  void delay(const std::string& path, std::chrono::milliseconds by) {
    cloud_double::path_scenario s;
    s.delay = by;
    server_.behaviour().set_scenario("/ver1/" + path, s);
  }
  // The path's replies wait at the double until release(path).
  void hold(const std::string& path) {
    cloud_double::path_scenario s;
    s.hold_until_released = true;
    server_.behaviour().set_scenario("/ver1/" + path, s);
  }
  void release(const std::string& path) { server_.behaviour().release("/ver1/" + path); }

  using url_callback = std::function<void(const velkit::check_url_response_data&)>;
  std::optional<velkit::check_url_response_data> check_url(url_callback callback = nullptr) {
    auto query =
        std::make_shared<velkit::check_url_query>("checkURL", velkit::method_enum::post, velkit::version_enum::ver1,
                                                  true, velkit::check_url_request_data("http://a.example/", {}, ""));
    return rest_->send_impl(query, true, std::move(callback));
  }
  std::optional<velkit::check_diff_response_data> check_diff() {
    auto query =
        std::make_shared<velkit::check_diff_query>("checkDiff", velkit::method_enum::post, velkit::version_enum::ver1,
                                                   true, velkit::check_diff_request_data(velkit::check_type::url, 0));
    return rest_->send_impl(query, false, std::function<void(const velkit::check_diff_response_data&)>());
  }
  report::metric collect() { return rest_->metric_->collect(); }

  velkit::task_pool timers_{log_, 2};
  std::shared_ptr<adaptive_t> adaptive_ = std::make_shared<adaptive_t>(log_, settings_, timers_);
  std::shared_ptr<client_t> client_ =
      std::make_shared<client_t>(log_, settings_, std::make_shared<velkit::rest_metric>());
  std::shared_ptr<rest_connector_t> rest_;
};

TEST(TokenLifetimeWatcher, ExpiryEqualToNowIsStillValid) {
  velkit::token_lifetime_watcher w;
  const auto now = clock_t_::now();
  EXPECT_TRUE(w.expired(now));  // never logged in
  w.set(60s, now);
  EXPECT_FALSE(w.expired(now));
  EXPECT_TRUE(w.expired(now + 1ns));
  EXPECT_EQ(w.lifetime(), 60s);
  w.set(60s, now + 1h);
  w.expire();
  EXPECT_TRUE(w.expired(now));
}

TEST_F(RestConnector, RefusedBeforeRunAndWithoutAToken) {
  try {
    check_url();
    FAIL() << "no exception";
  } catch (const velkit::rest_error& e) {
    EXPECT_STREQ(e.what(), "rest client not runned");
  }
  rest_->run(settings_);
  EXPECT_TRUE(logged("rest-connector.h", "rest connector runned with 10000ms timeout"));
  EXPECT_THROW(check_url(), velkit::token_expired_error);
  EXPECT_THROW(check_diff(), velkit::token_expired_error);
  const auto m = collect();
  EXPECT_EQ(sum_hits(m, "/checkURL", "not_running", true), 1);
  EXPECT_EQ(sum_hits(m, "/checkURL", "invalid_token", true), 1);
  EXPECT_EQ(sum_hits(m, "/checkDiff", "invalid_token", true), 1);
  EXPECT_EQ(sum_hits(m, "/checkURL", "total"), 0);  // nothing was posted
  EXPECT_FALSE(sink_->contains("async send posted"));
  EXPECT_TRUE(server_.recording().requests().empty());
}

TEST_F(RestConnector, AnsweredQueriesAreCountedAndTimed) {
  rest_->run(settings_);
  login();
  server_.behaviour().set_default_url_verdict({3, 4});
  const auto reply = check_url();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->result().white, 3u);
  EXPECT_EQ(reply->result().black, 4u);
  ASSERT_TRUE(check_diff().has_value());
  const auto m = collect();
  EXPECT_EQ(sum_hits(m, "/checkURL", "success"), 1);
  EXPECT_EQ(sum_hits(m, "/checkURL", "total"), 1);
  EXPECT_EQ(sum_hits(m, "/checkDiff", "success"), 1);
  bool timed = false;
  for (const auto& line : lines_of("rest-connector.h")) {
    if (line.rfind("request to /checkURL took ", 0) == 0 && line.size() > 2 && line.substr(line.size() - 2) == "ms")
      timed = true;
  }
  EXPECT_TRUE(timed);
  // The caller hands its transfer over itself: no task of the pool runs between them.
  EXPECT_FALSE(sink_->contains("async send posted"));
}

TEST_F(RestConnector, FailuresAreTypedAndCounted) {
  struct row {
    const char* name;
    std::function<void()> setup;
    bool tracked;
    std::string what;  // the text, or its beginning when `prefix`
    bool prefix;
    std::string counter;  // under "error" of the query; empty: no error counter
    bool generic;         // the counter is named by the text, under "generic"
  };
  const std::vector<row> rows = {
      {"slow connection", [&] { rest_->slow_connection_ = true; }, true, "slow connection", false, "", false},
      {"adaptive time-out",
       [&] {
         rest_->adaptive_timeout_ms_ = 300;
         delay("checkURL", 1s);
       },
       true, "adaptive timeout of 300ms exceeded for /checkURL", false, "adaptive_timeout", false},
      {"http time-out",
       [&] {
         rest_->http_timeout_ms_ = 300;
         delay("checkDiff", 1s);
       },
       false, "http timeout of 300ms exceeded for /checkDiff", false, "query_timeout", false},
      {"status 500",
       [&] { server_.behaviour().set_scenario("/ver1/checkDiff", cloud_double::path_scenario::status_only(500)); },
       false, "response is not 200 (500)", true, "", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    server_.behaviour().clear_scenarios();
    rest_ = std::make_shared<rest_connector_t>(log_, settings_, adaptive_, client_);
    rest_->run(settings_);
    login();
    r.setup();
    std::string what;
    try {
      if (r.tracked) {
        check_url();
      } else {
        check_diff();
      }
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      what = e.what();
    }
    if (r.prefix) {
      EXPECT_EQ(what.rfind(r.what, 0), 0u) << what;
    } else {
      EXPECT_EQ(what, r.what);
    }
    const std::string path = r.tracked ? "/checkURL" : "/checkDiff";
    const auto m = collect();
    if (!r.counter.empty()) {
      EXPECT_EQ(sum_hits(m, path, r.counter, true), 1);
    }
    if (r.generic) {
      EXPECT_EQ(sum_hits(m, path, what, true, true), 1);
      EXPECT_EQ(sum_hits(m, path, "fail"), 1);  // counted by the query task too
      EXPECT_EQ(sum_hits(m, path, "total"), 1);
    }
  }
  EXPECT_TRUE(logged("rest-connector.h",
                     "connection was slow in pervious observation period do not wait for query /checkURL execution"));
}

TEST_F(RestConnector, LateReplyReachesTheCallbackWhenTheHttpTimeoutEnds) {
  rest_->run(settings_);
  login();
  rest_->adaptive_timeout_ms_ = 300;
  rest_->http_timeout_ms_ = 5000;  // the released reply has over 4 s to arrive, on a busy machine too
  hold("checkURL");                // until the caller has given up
  std::atomic<int> calls{0};
  std::atomic<clock_t_::rep> called_at{0};
  const auto start = clock_t_::now();
  EXPECT_THROW(check_url([&](const velkit::check_url_response_data&) {
                 called_at = clock_t_::now().time_since_epoch().count();
                 ++calls;
               }),
               velkit::adaptive_timeout_exceeded_exception);
  release("checkURL");
  EXPECT_TRUE(sink_->contains("timer task wait_for_delayed_response_task posted with delay: 4700ms"));
  ASSERT_TRUE(wait_for([&] { return calls.load() == 1; }));
  // Not on the reply's arrival (just after the 300 ms wait) but when the HTTP time-out
  // ends: the 300 ms wait, then the remaining 4700 ms.
  EXPECT_GE(clock_t_::duration(called_at.load()) - start.time_since_epoch(), 5000ms);
}

TEST_F(RestConnector, ReplySlowerThanBothTimeoutsIsNeverDelivered) {
  rest_->run(settings_);
  login();
  rest_->adaptive_timeout_ms_ = 300;
  rest_->http_timeout_ms_ = 800;
  hold("checkURL");  // until the delayed-response task has looked
  std::atomic<int> calls{0};
  EXPECT_THROW(check_url([&](const velkit::check_url_response_data&) { ++calls; }),
               velkit::adaptive_timeout_exceeded_exception);
  ASSERT_TRUE(wait_for([&] { return sink_->contains("task wait_for_delayed_response_task started"); }));
  release("checkURL");
  // Wait until the query itself has succeeded, after the delayed-response task looked.
  std::int64_t succeeded = 0;
  ASSERT_TRUE(wait_for([&] {
    succeeded += sum_hits(collect(), "/checkURL", "success");
    return succeeded == 1;
  }));
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(RestConnector, SlowConnectionDoesNotWaitButDeliversTheReplyLater) {
  rest_->run(settings_);
  login();
  rest_->slow_connection_ = true;
  rest_->http_timeout_ms_ = 3000;
  std::atomic<int> calls{0};
  EXPECT_THROW(check_url([&](const velkit::check_url_response_data&) { ++calls; }), velkit::rest_error);
  ASSERT_TRUE(wait_for([&] { return calls.load() == 1; }));
  EXPECT_TRUE(sink_->contains("timer task wait_for_delayed_response_task posted with delay: 3000ms"));
}

TEST_F(RestConnector, EveryCheckIsClassifiedOnceByItsDuration) {
  struct row {
    const char* name;
    std::int32_t adaptive_ms;  // the adaptive time-out's current time-out
    std::function<void()> setup;
    std::string line;  // the classification's line, or its beginning
  };
  const std::vector<row> rows = {
      {"within the time-out", 1000, [] {}, "/checkURL do not exceeded adaptive timeout of 1000 with rtt = "},
      {"slower than the time-out", 100, [&] { delay("checkURL", 300ms); },
       "/checkURL do exceeded adaptive timeout of 100 with rtt = "},
      {"failed", 1000,
       [&] { server_.behaviour().set_scenario("/ver1/checkURL", cloud_double::path_scenario::status_only(500)); },
       "/checkURL failed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    server_.behaviour().clear_scenarios();
    sink_->clear();
    settings_->modify<fs::AdaptiveTimeoutT>([&](fs::AdaptiveTimeoutT& t) { t.timeout_ms = r.adaptive_ms; });
    adaptive_->apply_settings();
    rest_ = std::make_shared<rest_connector_t>(log_, settings_, adaptive_, client_);
    rest_->run(settings_);
    login();
    rest_->adaptive_timeout_ms_ = 5000;  // the caller waits for every reply
    rest_->http_timeout_ms_ = 1000;      // when the classification looks
    r.setup();
    try {
      check_url();
    } catch (const std::exception&) {
    }
    const auto classified = [&] {
      int count = 0;
      for (const auto& line : lines_of("adaptive-timeout.h")) {
        if (line.rfind("/checkURL", 0) == 0) ++count;
      }
      return count;
    };
    ASSERT_TRUE(wait_for([&] { return classified() == 1; }));
    bool found = false;
    for (const auto& line : lines_of("adaptive-timeout.h")) {
      if (line.rfind(r.line, 0) == 0) found = true;
    }
    EXPECT_TRUE(found) << r.line << " in " << testing::PrintToString(lines_of("adaptive-timeout.h"));
  }
}

TEST_F(RestConnector, CallersThatWaitAndCallersThatGiveUpShareOneTransport) {
  rest_->run(settings_);
  login();
  // Eight checks that are given up on at once and eight difference queries that are waited
  // for, all on the wire together: the double answers each path once all eight are in.
  rest_->adaptive_timeout_ms_ = 0;
  rest_->http_timeout_ms_ = 4000;
  for (const char* path : {"/ver1/checkURL", "/ver1/checkDiff"}) {
    cloud_double::path_scenario held;
    held.hold_until_arrived = 8;
    server_.behaviour().set_scenario(path, held);
  }
  std::atomic<int> late{0}, given_up{0}, answered{0};
  std::vector<std::future<void>> callers;
  for (int i = 0; i < 16; ++i) {
    callers.push_back(std::async(std::launch::async, [&, i] {
      if (i % 2 == 0) {
        try {
          check_url([&](const velkit::check_url_response_data&) { ++late; });
        } catch (const velkit::adaptive_timeout_exceeded_exception&) {
          ++given_up;
        }
      } else if (check_diff().has_value()) {
        ++answered;
      }
    }));
  }
  for (auto& caller : callers) {
    ASSERT_EQ(caller.wait_for(60s), std::future_status::ready) << "a caller hangs";
  }
  EXPECT_EQ(given_up.load(), 8);
  EXPECT_EQ(answered.load(), 8);
  // Each late reply is counted once on arrival and delivered once when the HTTP time-out ends.
  ASSERT_TRUE(wait_for([&] { return late.load() == 8; }));
  const auto m = collect();
  EXPECT_EQ(sum_hits(m, "/checkURL", "success"), 8);
  EXPECT_EQ(sum_hits(m, "/checkURL", "total"), 8);
  EXPECT_EQ(sum_hits(m, "/checkURL", "adaptive_timeout", true), 8);
  EXPECT_EQ(sum_hits(m, "/checkDiff", "success"), 8);
  EXPECT_EQ(late.load(), 8);
}

TEST_F(RestConnector, AQueryGivenUpOnMayOutliveItsRestConnector) {
  rest_->run(settings_);
  login();
  rest_->adaptive_timeout_ms_ = 0;
  rest_->http_timeout_ms_ = 5000;
  cloud_double::path_scenario held;
  held.hold_until_arrived = 2;
  server_.behaviour().set_scenario("/ver1/checkURL", held);
  std::atomic<int> calls{0};
  EXPECT_THROW(check_url([&](const velkit::check_url_response_data&) { ++calls; }),
               velkit::adaptive_timeout_exceeded_exception);
  // The REST connector goes while its query is on the wire; the reply then comes on the
  // transport's thread and finds nobody to count it for (or the transport's stop ends it).
  rest_.reset();
  auto second = std::make_shared<rest_connector_t>(log_, settings_, adaptive_, client_);
  second->token_lifetime_watcher_->set(1h, clock_t_::now() + 1h);
  auto query =
      std::make_shared<velkit::check_url_query>("checkURL", velkit::method_enum::post, velkit::version_enum::ver1, true,
                                                velkit::check_url_request_data("http://b.example/", {}, ""));
  second->adaptive_timeout_ms_ = 30000;
  second->http_timeout_ms_ = 30000;
  EXPECT_TRUE(second->send_impl(query, true, url_callback()).has_value());
  client_->exchange_requester(nullptr);
  EXPECT_EQ(calls.load(), 0);
}

// A reply that comes after its caller gave up is finished on the transport's own thread. If
// the program lets go of the REST connector and the REST client meanwhile, their end (which
// joins that thread) must not come on it: the late reply holds only what finishing it needs.
TEST_F(RestConnector, ALateReplyNeverHoldsTheTransportOnItsOwnThread) {
  rest_->run(settings_);
  login();
  rest_->adaptive_timeout_ms_ = 0;  // given up on at once
  rest_->http_timeout_ms_ = 60000;
  // A failing reply: finishing it writes a line, the moment at which the test lets go.
  auto failing = cloud_double::path_scenario::status_only(500);
  failing.hold_until_released = true;
  server_.behaviour().set_scenario("/ver1/checkURL", failing);
  EXPECT_THROW(check_url(), velkit::adaptive_timeout_exceeded_exception);
  ASSERT_TRUE(wait_for([&] { return server_.recording().requests().size() == 1; }));

  const std::weak_ptr<rest_connector_t> connector = rest_;
  auto rest = std::move(rest_);
  auto client = std::move(client_);
  std::atomic<bool> let_go{false}, line_done{false};
  std::thread letting_go;
  sink_->set_hook([&](const testing_support::captured_record& record) {
    if (record.text.find("async task /checkURL async send failed") == std::string::npos) return;
    // On the transport's thread, while the late reply is finished: another thread lets go
    // of both, and the line waits until it has, or until the REST connector is gone (whose
    // end then waits for this thread to go on).
    letting_go = std::thread([&] {
      rest.reset();
      client.reset();
      let_go = true;
    });
    wait_for([&] { return let_go.load() || connector.expired(); });
    line_done = true;
  });
  server_.behaviour().release("/ver1/checkURL");
  ASSERT_TRUE(wait_for([&] { return line_done.load() && let_go.load(); }));
  letting_go.join();
  sink_->set_hook(nullptr);
  EXPECT_TRUE(connector.expired());
}

TEST_F(RestConnector, FailedRunKeepsTheWorkingRequester) {
  rest_->run(settings_);
  login();
  settings_->modify<fs::ConnectionT>([](fs::ConnectionT& c) { c.http_timeout_ms = 7000; });
  settings_->modify<fs::SSLT>([](fs::SSLT& t) { t.client_key = "not a key"; });
  EXPECT_ANY_THROW(rest_->run(settings_));
  EXPECT_EQ(rest_->http_timeout_ms_.load(), 7000);
  EXPECT_TRUE(check_url().has_value());
}

TEST_F(RestConnector, RequesterReplacementAnswersEveryCaller) {
  rest_->run(settings_);
  login();
  delay("checkDiff", 100ms);
  std::vector<std::future<void>> callers;
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  for (int i = 0; i < 16; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      for (int k = 0; k < 4; ++k) {
        try {
          if (check_diff().has_value()) ++answered;
        } catch (const std::exception&) {
          ++failed;
        }
      }
    }));
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(wait_for([&] { return answered.load() + failed.load() > i * 8; }));
    rest_->run(settings_);
  }
  for (auto& caller : callers) {
    ASSERT_EQ(caller.wait_for(60s), std::future_status::ready) << "a caller hangs";
  }
  EXPECT_EQ(answered.load() + failed.load(), 64);
  EXPECT_GT(answered.load(), 0);
  EXPECT_TRUE(check_diff().has_value());  // the last requester works
}

}  // namespace
}  // namespace connector_test
