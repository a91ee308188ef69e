// The adaptive time-out on a real settings hub and task pool: the periodic decisions and
// their write-back, the classification of tracked queries, the life of its timers, and a
// log handler that tracks a query from the tracking timer's line.
#include "adaptive-timeout/adaptive-timeout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/calling_appender.h"
#include "capture/capturing_sink.h"
#include "qvlog/logger.h"
#include "qvlog/work_unit.h"
#include "settings/settings.h"
#include "task-pool/task-pool.h"
#include "wait_for.h"

namespace cloud::velkit {
namespace {

namespace fs = cloud::settings;
using namespace std::chrono_literals;
using testing_support::wait_for;

// Drives adaptive_timeout against a real settings hub and task pool. Each test builds one from the
// fixture's logger, hub and pool and feeds it round trips, either directly through push_rtt or
// through tracked query tasks. It then calls process and reads back the verdict, the time-out in
// microseconds and the whole milliseconds written to the hub. Time-out parameters arrive as a
// packed remote-settings buffer saved into the hub. Log lines from adaptive-timeout.h are compared
// as text, so their wording and number formats are part of what is checked.
struct params {
  // Maximum time-out in milliseconds; the default of 1000 gives the 1000000 µs ceiling seen in the
  // decisions below.
  std::int32_t max_timeout_ms = 1000;
  // With this default, 40 counted replies are needed before a decision: the first row's 39 give
  // unknown.
  std::uint32_t min_representativity = 10;
  // Below this rate the verdict is dead: 13 of 40 is 0.325 and fails, while 14 of 40 is 0.35 and
  // passes.
  double min_success_rate = 0.33;
  // The probability looked up in the quantile table; 0.85 gives z = 1.04.
  double target_success_rate = 0.85;
};

// A remote half with every table at its default, but the given time-out parameters.
std::string remote_with(const params& p) {
  // Every sub-table is created so that Pack writes each one into the buffer rather than leaving it
  // absent.
  fs::RemoteSettingsT r;
  r.connection = std::make_unique<fs::ConnectionT>();
  r.check = std::make_unique<fs::CheckT>();
  r.check->check_url = std::make_unique<fs::CheckUrlT>();
  r.check->check_file = std::make_unique<fs::CheckFileT>();
  r.timer = std::make_unique<fs::TimerT>();
  r.cache = std::make_unique<fs::CacheT>();
  r.cache->enabled_url_types = std::make_unique<fs::CacheEnabledURLTypesT>();
  r.cache->enabled_detects_types = std::make_unique<fs::CacheEnabledDetectsTypesT>();
  r.payload = std::make_unique<fs::PayloadT>();
  r.payload_filters = std::make_unique<fs::PayloadFiltersT>();
  r.statistics = std::make_unique<fs::StatisticsT>();
  r.websocket = std::make_unique<fs::WebSocketT>();
  r.adaptive_timeout_params = std::make_unique<fs::AdaptiveTimeoutParamsT>();
  r.adaptive_timeout_params->max_timeout_ms = p.max_timeout_ms;
  r.adaptive_timeout_params->min_representativity = p.min_representativity;
  r.adaptive_timeout_params->min_success_rate = p.min_success_rate;
  r.adaptive_timeout_params->target_success_rate = p.target_success_rate;
  flatbuffers::FlatBufferBuilder fbb;
  // ForceDefaults writes fields even when they equal their schema default, so the buffer carries
  // every value explicitly.
  fbb.ForceDefaults(true);
  fbb.Finish(fs::RemoteSettings::Pack(fbb, &r));
  return std::string(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
}

// A query task whose outcome the test sets.
class fake_task : public async_task_iface {
 public:
  // done and duration are fixed at construction, so the tracker sees the same outcome however
  // often it asks.
  fake_task(bool done, std::chrono::nanoseconds duration) : done_(done), duration_(duration) {}
  bool done() const override { return done_; }
  std::chrono::steady_clock::duration duration() const override { return duration_; }

 private:
  bool done_;
  std::chrono::nanoseconds duration_;
};

class AdaptiveTimeout : public ::testing::Test {
 protected:
  // The time-out the hub holds, in whole milliseconds.
  std::int32_t stored_ms() const { return hub_->get<fs::AdaptiveTimeoutT>().timeout_ms; }
  void store_ms(std::int32_t ms) {
    hub_->modify<fs::AdaptiveTimeoutT>([ms](fs::AdaptiveTimeoutT& t) { t.timeout_ms = ms; });
  }
  // Each push records one /checkURL reply with the given status and a round trip in microseconds.
  void push(adaptive_timeout<task_pool>& a, request_status_enum status, std::int64_t rtt_us, int times) {
    for (int i = 0; i < times; ++i)
      a.push_rtt("/checkURL", status, std::chrono::microseconds(rtt_us));
  }
  // Only records from adaptive-timeout.h are kept, with their source prefix stripped, so lines
  // from the hub or the pool cannot match.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& text : cap_->texts()) {
      if (text.rfind("adaptive-timeout.h(", 0) == 0) out.push_back(testing_support::strip_source_prefix(text));
    }
    return out;
  }
  bool logged(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  // Members initialize in declaration order: the sink, then the sublogger taken from it, then the
  // hub and pool that log to it. Reordering them would use an uninitialized member, and
  // destruction runs in reverse with the pool first.
  std::shared_ptr<testing_support::capturing_sink> cap_ = testing_support::capturing_sink::create();
  qvlog::sublogger log_ = cap_->sublogger("adaptive_timeout");
  std::shared_ptr<settings> hub_ = std::make_shared<settings>(log_);
  task_pool pool_{log_, 2};
};

using S = request_status_enum;

TEST_F(AdaptiveTimeout, WorkedDecisions) {
  struct pushes {
    S status;
    std::int64_t rtt_us;
    int times;
  };
  struct row {
    const char* name;
    params p;
    std::vector<pushes> counted;
    connection_state verdict;
    std::int64_t timeout_us;
    std::int32_t stored_ms;
    bool reapplied = false;  // the settings are applied again after the counted queries
  };
  // A good time-out is ceil(mean + z·sd) + 1 µs with z = 1.04 for 0.85. For example, 20 replies at
  // 100 and 20 at 300 give mean 200 and sample sd 101.27, so ceil(305.32) + 1 = 307. The stored
  // value of 307 µs rounds up to 1 ms.
  const std::vector<row> rows = {
      {"39 of 40 needed: unknown", {}, {{S::success, 300, 39}}, connection_state::unknown, 1000000, 1000},
      {"13 of 40 succeeded: dead",
       {},
       {{S::success, 300, 13}, {S::fail, 0, 27}},
       connection_state::dead,
       1000000,
       1000},
      {"14 of 40 succeeded: computed", {}, {{S::success, 300, 14}, {S::fail, 0, 26}}, connection_state::good, 301, 1},
      {"mean 200, sd 101.27: good", {}, {{S::success, 100, 20}, {S::success, 300, 20}}, connection_state::good, 307, 1},
      {"slow replies count in the model",
       {},
       {{S::success, 1500, 20}, {S::slow, 1500, 20}},
       connection_state::good,
       1501,
       2},
      {"only slow replies: dead", {}, {{S::slow, 1500, 40}}, connection_state::dead, 1000000, 1000},
      {"g = 1000000: good", {}, {{S::success, 999999, 40}}, connection_state::good, 1000000, 1000},
      {"g = 1000001: slow", {}, {{S::success, 1000000, 40}}, connection_state::slow, 1000000, 1000},
      {"nothing counted, no threshold: dead", {1000, 0, 0.33, 0.85}, {}, connection_state::dead, 1000000, 1000},
      {"target beyond the table uses its last row",
       {1000, 1, 0.33, 0.9995},
       {{S::success, 100, 2}, {S::success, 300, 2}},
       connection_state::good,
       557,
       1},  // ceil(200 + 3.08 * 115.47) + 1
      {"representativity times threads in 64 bits",
       {1000, 0x80000000u, 0.33, 0.85},
       {{S::success, 300, 40}},
       connection_state::unknown,
       1000000,
       1000},
      // A changed service document after the period's replies starts the period afresh:
      // no decision from the counters of replies whose round trips are gone.
      {"settings applied after the replies: unknown",
       {},
       {{S::success, 300, 40}},
       connection_state::unknown,
       1000000,
       1000,
       true},
      // Nothing succeeded and no success rate is required: no round trip to compute from.
      {"no round trip to compute from: slow",
       {1000, 10, 0.0, 0.85},
       {{S::fail, 0, 40}},
       connection_state::slow,
       1000000,
       1000},
  };
  // Each row starts from a stored 1000 ms and freshly saved settings, and builds a new
  // adaptive_timeout so no counters carry over from the previous row.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    store_ms(1000);
    hub_->save_from_fb(remote_with(r.p));
    auto a = std::make_shared<adaptive_timeout<task_pool>>(log_, hub_, pool_);
    for (const auto& p : r.counted)
      push(*a, p.status, p.rtt_us, p.times);
    if (r.reapplied) a->apply_settings();
    // process returns the verdict as an int.
    EXPECT_EQ(a->process(), static_cast<int>(r.verdict));
    // Only a good verdict replaces the 1000000 µs start. 999999 + 1 equals the maximum and is
    // kept, while one microsecond more makes the verdict slow and leaves the maximum in place.
    EXPECT_EQ(a->timeout().count(), r.timeout_us);
    // The hub gets the time-out rounded up to whole milliseconds: 301 µs becomes 1 and 1501 µs
    // becomes 2.
    EXPECT_EQ(stored_ms(), r.stored_ms);
  }
  // These lines come from rows inside the loop, so the capture must hold them from earlier
  // iterations.
  EXPECT_TRUE(logged("success rate is lower than 0.33, assume connection status dead"));
  EXPECT_TRUE(logged("adaptive timeout representativity is low, assume connection status unknown"));
}

TEST_F(AdaptiveTimeout, UnknownKeepsTheCountersAndADecisionResetsThem) {
  auto a = std::make_shared<adaptive_timeout<task_pool>>(log_, hub_, pool_);
  push(*a, S::success, 500, 39);
  // 39 replies fall short of the 40 needed, so the counters are kept for the next period.
  EXPECT_EQ(a->process(), static_cast<int>(connection_state::unknown));
  push(*a, S::success, 500, 1);  // the 40th since the last reset
  // 40 replies at 500 µs with sd 0 give 500 + 1 = 501 µs.
  EXPECT_EQ(a->process(), static_cast<int>(connection_state::good));
  EXPECT_EQ(a->timeout().count(), 501);
  // The decision cleared the counters, so with nothing newly counted the verdict is unknown and
  // the last time-out stays.
  EXPECT_EQ(a->process(), static_cast<int>(connection_state::unknown));  // counting starts again
  EXPECT_EQ(a->timeout().count(), 501);
  const auto all = lines();
  // The statistics line is logged before the time-out changes, so it still shows the 1000000 µs
  // start.
  const std::string expected =
      "adaptive_timeout process started, current_stat: \ntotal = 40\nsuccess = 40\nslow = 0\nfail = 0\n"
      "success_rate = 1\nmean = 500\nstd = 0\ncurrent adaptive timeout = 1000000us";
  EXPECT_NE(std::find(all.begin(), all.end(), expected), all.end());
}

TEST_F(AdaptiveTimeout, StoredTimeoutIsReloadedInWholeMillisecondsAndClampedToTheMaximum) {
  auto a = std::make_shared<adaptive_timeout<task_pool>>(log_, hub_, pool_);
  push(*a, S::success, 1500, 40);
  ASSERT_EQ(a->process(), static_cast<int>(connection_state::good));
  EXPECT_EQ(a->timeout().count(), 1501);
  EXPECT_EQ(stored_ms(), 2);  // rounded up
  // Reloading turns the stored 2 ms back into 2000 µs, so the sub-millisecond part of 1501 µs is
  // lost.
  a->apply_settings();
  EXPECT_EQ(a->timeout().count(), 2000);

  // 5000 ms exceeds the 1000 ms maximum, so reloading clamps the time-out to 1000000 µs and writes
  // 1000 back to the hub.
  store_ms(5000);
  a->apply_settings();
  EXPECT_EQ(a->timeout().count(), 1000000);
  EXPECT_EQ(stored_ms(), 1000);
  EXPECT_TRUE(logged("adaptive timeout settings applied"));
}

TEST_F(AdaptiveTimeout, NewParametersFromTheServiceAreApplied) {
  auto a = std::make_shared<adaptive_timeout<task_pool>>(log_, hub_, pool_);
  // Saving new remote settings reaches the live object without any call to apply_settings.
  hub_->save_from_fb(remote_with({200, 10, 0.33, 0.85}));
  EXPECT_EQ(a->timeout().count(), 200000);  // the stored 1000 ms clamped to the new maximum
  EXPECT_EQ(stored_ms(), 200);
  a.reset();
  hub_->save_from_fb(remote_with({300, 10, 0.33, 0.85}));  // a destroyed object is not called
  EXPECT_EQ(stored_ms(), 200);
}

TEST_F(AdaptiveTimeout, TrackingClassifiesQueriesOnThePool) {
  auto a = std::make_shared<adaptive_timeout<task_pool>>(log_, hub_, pool_);
  // A duration equal to the limit is not exceeded and limit + 1 ns is. The two done tasks
  // therefore count as success and slow, and the unfinished task as a failure.
  const auto limit = std::chrono::nanoseconds(1000ms);
  a->start_track_rtt_task("/checkURL", std::make_shared<fake_task>(true, limit), 0ns);
  a->start_track_rtt_task("/checkURL", std::make_shared<fake_task>(true, limit + 1ns), 0ns);
  a->start_track_rtt_task("/checkDetect", std::make_shared<fake_task>(false, 0ns), 1ms);
  // Classification runs on the pool, so the test waits for the lines instead of checking at once.
  ASSERT_TRUE(wait_for([&] { return cap_->contains("/checkDetect failed"); }));
  ASSERT_TRUE(wait_for([&] {
    const auto all = lines();
    return std::count_if(all.begin(), all.end(),
                         [](const std::string& l) { return l.rfind("/checkURL do", 0) == 0; }) == 2;
  }));
  // The round trip prints in whole milliseconds, so 1000 ms + 1 ns appears as 1000.
  EXPECT_TRUE(logged("/checkURL do not exceeded adaptive timeout of 1000 with rtt = 1000"));
  EXPECT_TRUE(logged("/checkURL do exceeded adaptive timeout of 1000 with rtt = 1000"));
  // The three tracked queries reach the counters as one success, one slow and one failure.
  a->process();
  const std::string stat =
      "adaptive_timeout process started, current_stat: \ntotal = 3\nsuccess = 1\nslow = 1\nfail = 1\n";
  const auto all = lines();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(stat, 0) == 0; }));
}

TEST_F(AdaptiveTimeout, QueriesTrackedTogetherAreEachClassifiedOnceWhenDue) {
  auto a = std::make_shared<adaptive_timeout<task_pool>>(log_, hub_, pool_);
  const auto count = [&](const std::string& prefix) {
    const auto all = lines();
    return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  // A query due much later first: the shared timer must not hold the earlier ones back.
  a->start_track_rtt_task("/checkDetect", std::make_shared<fake_task>(true, 1ms), 1h);
  for (int i = 0; i < 30; ++i) {
    // Delays cycle through 0, 5 and 150 ms. Even indexes are done in 1 ms and count as success,
    // odd ones are not done and count as failed, 15 each.
    const auto delay = std::chrono::milliseconds(i % 3 == 0 ? 0 : i % 3 == 1 ? 5 : 150);
    a->start_track_rtt_task("/checkURL", std::make_shared<fake_task>(i % 2 == 0, 1ms), delay);
  }
  // All 30 must be classified, including the 150 ms ones, while the query due in an hour is still
  // pending.
  ASSERT_TRUE(wait_for([&] { return count("/checkURL") == 30; }, 30s));
  EXPECT_EQ(count("/checkURL do not exceeded adaptive timeout of 1000 with rtt = 1"), 15);
  EXPECT_EQ(count("/checkURL failed"), 15);
  EXPECT_EQ(count("/checkDetect"), 0);
  a->process();
  EXPECT_EQ(count("adaptive_timeout process started, current_stat: \ntotal = 30\nsuccess = 15\nslow = 0\nfail = 15\n"),
            1);
}

TEST_F(AdaptiveTimeout, QueueWaitCountsInTheRoundTrip) {
  task_pool one_thread(log_, 1);
  // A 1 ms stored time-out means any queue wait over 5 ms exceeds it.
  store_ms(1);
  auto a = std::make_shared<adaptive_timeout<task_pool>>(log_, hub_, pool_);
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  // The blocker holds the single thread until the gate opens, so the query queued behind it cannot
  // start.
  one_thread.post_async_task([opened] { opened.wait(); }, "blocker");
  auto query = one_thread.post_async_task([] { return 1; }, "/checkURL async send");
  // The query waits in the queue, not in its own work, for more than the 1 ms time-out.
  const auto posted = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return std::chrono::steady_clock::now() - posted > 5ms; }));
  gate.set_value();
  ASSERT_TRUE(wait_for([&] { return query->done(); }));
  // Tracking starts after the query is done and with no delay, so the exceeded verdict can come
  // only from the time the query spent queued.
  a->start_track_rtt_task("/checkURL", query, 0ns);
  ASSERT_TRUE(wait_for([&] { return cap_->contains("/checkURL do exceeded adaptive timeout of 1 with rtt = "); }));
}

TEST_F(AdaptiveTimeout, TrackingTimerOfADestroyedObjectFailsQuietly) {
  auto a = std::make_shared<adaptive_timeout<task_pool>>(log_, hub_, pool_);
  auto task = std::make_shared<fake_task>(true, 1ms);
  // The 50 ms delay lets the test destroy the object before the timer fires.
  auto timer = a->start_track_rtt_task("/checkURL", task, 50ms);
  a.reset();
  ASSERT_TRUE(wait_for(
      [&] { return cap_->contains("timer task start_track_rtt_task failed: adaptive_timeout is already deleted"); }));
  // Nothing is classified for the destroyed object.
  EXPECT_FALSE(cap_->contains("/checkURL do"));
}

// A log handler tracks a query (as a check made from the handler does) from the line of the
// tracking timer being posted: once when a query is tracked, once when the timer, having
// classified the query due, posts the next one on the pool. Each call returns, and the
// handled line comes first. The log delivers as the library's does: at the end of a call,
// and on its own thread for the pool's lines.
TEST(AdaptiveTimeoutHandler, TracksAQueryFromTheTrackingTimersLine) {
  const auto root = qvlog::logger::create();
  root->set_level(qvlog::levels::dbg3);
  // Unit delivery holds lines logged inside a work_unit until the unit ends.
  root->set_unit_delivery(true);
  const qvlog::sublogger log = root->get_sublogger("adaptive_timeout");
  const auto hub = std::make_shared<settings>(log);
  task_pool pool(log, 2);
  const auto a = std::make_shared<adaptive_timeout<task_pool>>(log, hub, pool);
  // tracked caps the handler's own tracking at two calls, one per posted-timer line the header
  // describes, so tracking does not feed itself without end.
  std::atomic<int> tracked{0};
  std::atomic<bool> first_classified{false};
  root->add_appender(std::make_shared<testing_support::calling_appender>([&](const qvlog::record& rec) {
    // Seeing the first query classified shows the timer kept working after the handler tracked
    // from its line.
    if (rec.message().find("/first do not exceeded") != std::string::npos) first_classified = true;
    if (rec.message().find("timer task start_track_rtt_task posted") == std::string::npos || tracked.load() == 2)
      return;
    // These queries are due in an hour, so none of them is classified during the test.
    a->start_track_rtt_task("/handler", std::make_shared<fake_task>(true, 1ms), 1h);
    ++tracked;
  }));
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    // The work unit delivers this call's lines at its end, on the caller's thread, after
    // start_track_rtt_task has done its work.
    const qvlog::work_unit call;
    a->start_track_rtt_task("/first", std::make_shared<fake_task>(true, 1ms), 0ns);
    returned = true;
  });
  // All three conditions must hold: the call returned, both handler calls ran, and the first query
  // was classified.
  if (!wait_for([&] { return returned.load() && tracked.load() == 2 && first_classified.load(); })) {
    std::fprintf(stderr, "tracking from the tracking timer's line waits for itself\n");
    std::_Exit(1);  // the threads can never be joined
  }
  caller.join();
  root->shutdown();
}

}  // namespace
}  // namespace cloud::velkit
