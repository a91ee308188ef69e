// The statistics processor sending through the real payload sender to the cloud double: the
// event threshold, the merge of failed intervals into the next report, the report parsed
// back at the double, the task's life with the settings and with the processor.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "metrics/cache-metric.h"
#include "metrics/report_lookup.h"
#include "payload-sender/payload-sender.h"
#include "payload-sender/test_connectors.h"
#include "rest-client/rest_fixture.h"
#include "statistic-proccessor/statistic-proccessor.h"
#include "task-pool/task-pool.h"
#include "wait_for.h"

namespace {

namespace velkit = cloud::velkit;
namespace fs = cloud::settings;
namespace report = ::velkit::protocol::velkit_statistics;
using sender_t = velkit::payload_sender<velkit::task_pool>;
using connector_t = payload_test::rest_payload_connector<rest_test::client_t>;
using proccessor_t = velkit::statistic::proccessor<velkit::task_pool>;
using velkit::statistic::metric;

// The full message name that the payload settings must list before the sender passes statistics
// reports on; the constructor enables it and one test clears it.
const std::string statistics_name = "velkit.protocol.velkit_statistics.statistics";

class proccessor_test : public rest_test::rest_fixture {
 protected:
  // Starts the sender, enables the message name and registers both metrics before the processor
  // runs; that run posts the first timer task with the default period, counted as the 300000ms
  // line in the concurrency test.
  proccessor_test() {
    sender_->run();
    settings_->modify<fs::PayloadT>([](fs::PayloadT& p) { p.enabled_proto_messages = {statistics_name}; });
    processor_->add_metric(cache_);
    processor_->add_metric(connection_);
    processor_->run();
  }
  // Stops the pool first so that no queued processor task runs while the members it uses are being
  // destroyed.
  ~proccessor_test() override { pool_.stop(); }

  // Rewrites the three statistics settings in one modify call; the processor answers each such
  // change by cancelling its pending timer task and posting a new one, as the last two tests
  // count.
  void set_statistics(std::uint32_t min_events, std::uint32_t period_s = 300, bool send = true) {
    settings_->modify<fs::StatisticsT>([&](fs::StatisticsT& s) {
      s.min_events_to_send = min_events;
      s.send_period_s = period_s;
      s.send = send;
    });
  }

  // The reports the double received, each parsed with the required-field check.
  std::vector<report::statistics> reports() {
    std::vector<report::statistics> result;
    for (const auto& p : server_.behaviour().payloads()) {
      EXPECT_EQ(p.kind, "ProtoData");
      EXPECT_EQ(p.name, statistics_name);
      report::statistics r;
      // ParseFromString fails when a required field is absent, so a report without event_count
      // would show up here.
      EXPECT_TRUE(r.ParseFromString(p.body)) << "missing required fields";
      result.push_back(r);
    }
    return result;
  }
  std::size_t count_lines(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& text : sink_->texts())
      n += testing_support::strip_source_prefix(text) == line;
    return n;
  }
  bool logged_by_processor(const std::string& line, qvlog::level level) const {
    for (const auto& r : sink_->records()) {
      // rfind at position 0 is a prefix test, which limits matches to lines logged from
      // statistic-proccessor.h.
      if (r.text.rfind("statistic-proccessor.h(", 0) == 0 && testing_support::strip_source_prefix(r.text) == line &&
          r.level == level)
        return true;
    }
    return false;
  }
  static const report::metric* top(const report::statistics& r, const std::string& name) {
    for (const auto& m : r.metrics())
      if (m.name() == name) return &m;
    return nullptr;
  }

  qvlog::sublogger sender_log_ = sink_->sublogger("payload_sender");
  qvlog::sublogger statistics_log_ = sink_->sublogger("statistics");
  qvlog::sublogger pool_log_ = sink_->sublogger("task_pool");
  // Member order matters: the pool is built before the sender and processor that take it, and the
  // sender before the processor that sends through it.
  velkit::task_pool pool_{pool_log_, 4};
  std::shared_ptr<connector_t> connector_ = std::make_shared<connector_t>(client_);
  std::shared_ptr<sender_t> sender_ = std::make_shared<sender_t>(sender_log_, settings_, connector_, pool_);
  std::shared_ptr<proccessor_t> processor_ = std::make_shared<proccessor_t>(statistics_log_, pool_, settings_, sender_);
  std::shared_ptr<velkit::cache_metric> cache_ = std::make_shared<velkit::cache_metric>("url_cache");
  std::shared_ptr<metric> connection_ = std::make_shared<metric>("connection");
};

TEST_F(proccessor_test, SendsOnceEnoughEventsHaveAccumulated) {
  // Each pass adds four events (two accesses, two hits): 4 and 8 stay under the threshold of 10
  // and are skipped, and the third pass reaches 12 and sends.
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    cache_->inc_access();
    cache_->inc_access();
    cache_->inc_hit();
    cache_->inc_hit();
    // Cleared before each pass so that the skip line checked below comes from this pass only.
    sink_->clear();
    processor_->proccess();
    if (run < 3) {
      EXPECT_TRUE(logged_by_processor("statistics collect less than 10 events, skip send", qvlog::levels::dbg));
      EXPECT_TRUE(server_.behaviour().payloads().empty());
    }
  }
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event_count(), 12u);
  EXPECT_TRUE(sent[0].has_interval_s());
  ASSERT_EQ(sent[0].metrics_size(), 1);
  EXPECT_EQ(sent[0].metrics(0).name(), "url_cache");
  EXPECT_EQ(metric_test::hits(sent[0].metrics(0), "access"), 6);
  EXPECT_EQ(metric_test::hits(sent[0].metrics(0), "hit"), 6);
  bool announced = false;
  for (const auto& r : sink_->records()) {
    announced |= r.level == qvlog::levels::inf &&
                 testing_support::strip_source_prefix(r.text).rfind("try to send accumulated statistics: ", 0) == 0;
  }
  EXPECT_TRUE(announced);

  // The sent report was cleared: nothing new, nothing sent.
  processor_->proccess();
  EXPECT_EQ(server_.behaviour().payloads().size(), 1u);
}

TEST_F(proccessor_test, FailedSendKeepsTheReportAndTheNextSendCarriesItOnce) {
  set_statistics(1);
  auto add_interval = [&](int first, int second) {
    auto& endpoint = connection_->get_or_create_nested_metric<metric>("ep");
    endpoint.get_or_create_mean_counter("m").add(first);
    endpoint.get_or_create_mean_counter("m").add(second);
    endpoint.get_or_create_hit_counter("h").hit();
  };
  // Every path answers 503, so the first send fails and its interval stays in the processor.
  server_.behaviour().set_scenario("*", cloud_double::path_scenario::status_only(503));
  add_interval(5, 15);  // 2 samples of mean 10
  processor_->proccess();
  EXPECT_TRUE(server_.behaviour().payloads().empty());

  server_.behaviour().clear_scenarios();
  add_interval(15, 25);  // 2 samples of mean 20
  cache_->inc_hit();     // a metric whose first events come later is appended
  processor_->proccess();

  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  // 7 events: 3 from the failed interval (two mean samples and one hit), 3 from the new interval,
  // and 1 from the cache hit.
  EXPECT_EQ(sent[0].event_count(), 7u);
  ASSERT_EQ(sent[0].metrics_size(), 2);
  EXPECT_EQ(sent[0].metrics(0).name(), "connection");
  EXPECT_EQ(sent[0].metrics(1).name(), "url_cache");
  const auto& connection = sent[0].metrics(0);
  EXPECT_EQ(connection.event_count(), 6u);
  const auto& endpoint = metric_test::at(connection, "ep");
  EXPECT_EQ(endpoint.event_count(), 6u);
  EXPECT_EQ(metric_test::hits(endpoint, "h"), 2);
  const auto* m = metric_test::mean(endpoint, "m");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->event_count(), 4u);
  // The two intervals merge into one mean counter: the samples 5, 15, 15 and 25 give mean 15, min
  // 5 and max 25 over 4 events.
  EXPECT_DOUBLE_EQ(m->mean(), 15.0);
  EXPECT_DOUBLE_EQ(m->max(), 25.0);
  EXPECT_DOUBLE_EQ(m->min(), 5.0);
}

// The service cannot parse a report without event_count: with a threshold of 0 a report
// without events still carries it.
TEST_F(proccessor_test, ReportWithoutEventsCarriesItsEventCount) {
  set_statistics(0);
  processor_->proccess();
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].has_event_count());
  EXPECT_EQ(sent[0].event_count(), 0u);
  EXPECT_EQ(sent[0].metrics_size(), 0);
}

TEST_F(proccessor_test, DisabledReportNameKeepsAccumulating) {
  settings_->modify<fs::PayloadT>([](fs::PayloadT& p) { p.enabled_proto_messages.clear(); });
  // With a threshold of 1 each pass would send, but the first cannot because the message name is
  // disabled, so its hit is carried into the second.
  set_statistics(1);
  cache_->inc_hit();
  processor_->proccess();
  settings_->modify<fs::PayloadT>([](fs::PayloadT& p) { p.enabled_proto_messages = {statistics_name}; });
  cache_->inc_hit();
  processor_->proccess();
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event_count(), 2u);
  EXPECT_EQ(metric_test::hits(*top(sent[0], "url_cache"), "hit"), 2);
}

TEST_F(proccessor_test, RunsOnItsTaskWhichOutlivesNoProcessor) {
  const std::string posted = "timer task proccess statistic posted with delay: 1000ms";
  // A period of 1 s posts a task with a 1000ms delay.
  set_statistics(1, 1);
  processor_->run();  // a second run changes nothing
  // Only the settings change posted a timer; the repeated run() added none.
  EXPECT_EQ(count_lines(posted), 1u);
  cache_->inc_hit();
  ASSERT_TRUE(testing_support::wait_for([&] { return server_.behaviour().payloads().size() == 1; }));
  // Dropping the processor leaves its timer task pending; the next firing finds the processor gone
  // and logs that instead of processing.
  processor_.reset();
  ASSERT_TRUE(testing_support::wait_for([&] {
    return count_lines("timer task proccess statistic failed: statistic_proccessor is already deleted") > 0;
  }));
}

TEST_F(proccessor_test, SendFalseLeavesNoTask) {
  sink_->clear();
  // send=false cancels the pending task and posts no replacement.
  set_statistics(10, 300, false);
  EXPECT_EQ(count_lines("proccess statistic task premature canceled"), 1u);
  EXPECT_EQ(count_lines("timer task proccess statistic posted with delay: 300000ms"), 0u);
  // A period of 0 takes a separate path that posts a repeating task with no delay.
  set_statistics(10, 0, true);
  EXPECT_EQ(count_lines("repeating timer task proccess statistic posted with zero delay"), 1u);
  EXPECT_THROW(
      {
        try {
          processor_->add_metric(nullptr);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "try to add null metric");
          throw;
        }
      },
      std::runtime_error);
}

// Settings changes from several writer threads at once: every task but the last one posted
// is expired while it waits, so exactly one remains.
TEST_F(proccessor_test, ConcurrentSettingsChangesLeaveOneTask) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 40; ++i)
        set_statistics(10, 3600);
    });
  }
  for (auto& w : writers)
    w.join();
  // Both delays are counted because the first task, posted by the constructor's run(), uses the
  // default 300 s period.
  const std::size_t posted = count_lines("timer task proccess statistic posted with delay: 3600000ms") +
                             count_lines("timer task proccess statistic posted with delay: 300000ms");
  const std::size_t cancelled = count_lines("proccess statistic task premature canceled");
  // 6 writers times 40 changes post 240 tasks, plus the constructor's one, which makes 241; all
  // but one of them were cancelled.
  EXPECT_EQ(posted, 241u);
  EXPECT_EQ(posted - cancelled, 1u);
}

TEST(MergeMetrics, RefusesDifferentNames) {
  report::metric kept, other;
  kept.set_name("a");
  other.set_name("b");
  try {
    // merge_metrics is static and takes the second metric as an rvalue; the names a and b differ,
    // so it throws instead of merging.
    proccessor_t::merge_metrics(kept, std::move(other));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "try to merge metrics of different names: a != b");
  }
}

}  // namespace
