// The metric tree's collection rules, and the worked examples of the connection, REST and
// cache metrics that the statistics report is built from.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "metrics/cache-metric.h"
#include "metrics/connection-metric.h"
#include "metrics/rest-metric.h"
#include "report_lookup.h"

namespace {

using namespace metric_test;
using cloud::velkit::statistic::metric;

// Collecting reports only counters that had events since the last collection and then zeroes them,
// so unused counters and a nested metric with no events never appear.
TEST(MetricTree, CollectReportsEventsAndResetsEveryCounter) {
  metric root("root");
  root.get_or_create_hit_counter("never");
  root.get_or_create_mean_counter("never");
  root.get_or_create_nested_metric<metric>("quiet").get_or_create_hit_counter("never");

  // Nothing has happened yet: the report keeps the root's name but lists no hit, mean or nested
  // entry, although three counters and a nested metric exist.
  auto empty = root.collect();
  EXPECT_EQ(empty.name(), "root");
  EXPECT_EQ(empty.event_count(), 0u);
  EXPECT_EQ(empty.hit_counters_size() + empty.mean_counters_size() + empty.nested_metrics_size(), 0);

  root.get_or_create_hit_counter("a").hit();
  root.get_or_create_hit_counter("a").hit();
  auto& samples = root.get_or_create_mean_counter("m");
  for (int v : {5, 1, 9})
    samples.add(v);
  root.get_or_create_nested_metric<metric>("child").get_or_create_hit_counter("c").hit();

  // Six events: two hits on "a", three samples in "m" and one hit in "child". The mean of 5, 1 and
  // 9 is 15 / 3 = 5.
  const auto first = root.collect();
  EXPECT_EQ(first.event_count(), 6u);  // 2 hits + 3 samples + 1 nested hit
  EXPECT_EQ(hits(first, "a"), 2);
  // "never" was created but never hit, so it is left out of the report, and the lookup gives -1
  // for it.
  EXPECT_EQ(hits(first, "never"), -1);
  ASSERT_NE(mean(first, "m"), nullptr);
  EXPECT_EQ(mean(first, "m")->mean(), 5.0);
  EXPECT_EQ(mean(first, "m")->max(), 9.0);
  EXPECT_EQ(mean(first, "m")->min(), 1.0);
  EXPECT_EQ(mean(first, "m")->event_count(), 3u);
  EXPECT_EQ(at(first, "child").event_count(), 1u);
  EXPECT_EQ(nested(first, "quiet"), nullptr);
  EXPECT_TRUE(first.IsInitialized());

  // Collecting straight after the first collection finds every counter reset, the nested ones
  // included.
  const auto second = root.collect();
  EXPECT_EQ(second.event_count(), 0u);
  EXPECT_EQ(second.hit_counters_size() + second.mean_counters_size() + second.nested_metrics_size(), 0);

  // The mean counter starts afresh after a collection: a single sample of 4 gives mean, max and
  // min of 4, with nothing kept from the earlier 1 and 9.
  samples.add(4);
  const auto third = root.collect();
  ASSERT_NE(mean(third, "m"), nullptr);
  EXPECT_EQ(mean(third, "m")->mean(), 4.0);
  EXPECT_EQ(mean(third, "m")->max(), 4.0);
  EXPECT_EQ(mean(third, "m")->min(), 4.0);
}

// Asking for a nested metric under a name that holds another type throws std::invalid_argument
// with "<name> pointer is null". Asking for a plain metric where a cache_metric sits returns that
// same object.
TEST(MetricTree, NestedMetricTypeTestAndSeparateNameSpaces) {
  metric root("root");
  root.get_or_create_nested_metric<metric>("plain");
  try {
    root.get_or_create_nested_metric<cloud::velkit::cache_metric>("plain");
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "plain pointer is null");
  }
  auto& sub = root.get_or_create_nested_metric<cloud::velkit::cache_metric>("sub");
  EXPECT_EQ(&root.get_or_create_nested_metric<metric>("sub"), &sub);

  // Hit counters, mean counters and nested metrics keep separate names, so "x" names one of each
  // at once. That gives 1 hit + 1 sample + 1 nested hit = 3 events.
  root.get_or_create_hit_counter("x").hit();
  root.get_or_create_mean_counter("x").add(-3);
  root.get_or_create_nested_metric<metric>("x").get_or_create_hit_counter("y").hit();
  const auto out = root.collect();
  EXPECT_EQ(hits(out, "x"), 1);
  ASSERT_NE(mean(out, "x"), nullptr);
  EXPECT_EQ(mean(out, "x")->min(), -3.0);
  EXPECT_EQ(hits(at(out, "x"), "y"), 1);
  EXPECT_EQ(out.event_count(), 3u);
}

// Six events under the path: two totals, one success, one rtt sample, one fail and one query
// timeout. The connection state's "good" makes 7 in all, and the endpoint's count equals that of
// its only path.
TEST(ConnectionMetric, WorkedExample) {
  cloud::velkit::connection_metric connection;
  EXPECT_EQ(connection.collect().event_count(), 0u);

  auto& query = connection.get_request_metric("https://a:443", "/checkURL");
  query.inc_total();
  query.inc_total();
  query.inc_success();
  query.add_rtt(std::chrono::nanoseconds(1999));
  query.inc_fail();
  query.error_metric().inc_query_timeout();
  connection.get_state_metric().inc_good();

  const auto out = connection.collect();
  EXPECT_EQ(out.name(), "connection");
  EXPECT_EQ(out.event_count(), 7u);
  const auto& path = at(out, "https://a:443", "/checkURL");
  EXPECT_EQ(path.event_count(), 6u);
  EXPECT_EQ(at(out, "https://a:443").event_count(), 6u);
  EXPECT_EQ(hits(path, "total"), 2);
  EXPECT_EQ(hits(path, "success"), 1);
  EXPECT_EQ(hits(path, "fail"), 1);
  ASSERT_NE(mean(path, "rtt"), nullptr);
  EXPECT_EQ(mean(path, "rtt")->mean(), 1.0);  // 1,999 ns is 1 whole microsecond
  EXPECT_EQ(hits(at(path, "error"), "query_timeout"), 1);
  EXPECT_EQ(hits(at(out, "connection_state"), "good"), 1);
}

// Eleven events: one rtt sample, one total on endpoint b, three generic errors, three named errors
// and three states. Generic errors sit one level down, under "error" / "generic", with one hit
// counter for each distinct text.
TEST(ConnectionMetric, EndpointsPathsAndGenericErrorsAreSeparateEntries) {
  cloud::velkit::connection_metric connection;
  connection.get_request_metric("https://a:443", "/settings").add_rtt(std::chrono::nanoseconds(999));
  connection.get_request_metric("https://b:443", "/settings").inc_total();
  auto& errors = connection.get_request_metric("https://a:443", "/settings").error_metric();
  errors.inc_generic_error("first");
  errors.inc_generic_error("second");
  errors.inc_generic_error("second");
  errors.inc_adaptive_timeout();
  errors.inc_invalid_token();
  errors.inc_not_running();
  auto& state = connection.get_state_metric();
  state.inc_slow();
  state.inc_dead();
  state.inc_unknown();

  const auto out = connection.collect();
  const auto& a = at(out, "https://a:443", "/settings");
  ASSERT_NE(mean(a, "rtt"), nullptr);
  EXPECT_EQ(mean(a, "rtt")->mean(), 0.0);  // 999 ns: a sample of 0 that still counts
  EXPECT_EQ(mean(a, "rtt")->event_count(), 1u);
  EXPECT_EQ(hits(at(out, "https://b:443", "/settings"), "total"), 1);
  const auto& generic = at(a, "error", "generic");
  EXPECT_EQ(generic.hit_counters_size(), 2);
  EXPECT_EQ(hits(generic, "first"), 1);
  EXPECT_EQ(hits(generic, "second"), 2);
  for (const char* name : {"adaptive_timeout", "invalid_token", "not_running"})
    EXPECT_EQ(hits(at(a, "error"), name), 1) << name;
  for (const char* name : {"slow", "dead", "unknown"})
    EXPECT_EQ(hits(at(out, "connection_state"), name), 1) << name;
  EXPECT_EQ(out.event_count(), 11u);
}

// Both curl errors have code 28 and are filed under that number. Both are counted under "Operation
// timed out", not under the message passed in, which for the second is empty. With the seven
// timings this makes 9 events.
TEST(RestMetric, WorkedExample) {
  cloud::velkit::rest_metric rest;
  const std::string endpoint = "https://a:443";
  const std::string query = "/ver1/checkURL";
  rest.inc_curl_error(endpoint, query, CURLE_OPERATION_TIMEDOUT, "Connection timed out after 5001 ms");
  rest.inc_curl_error(endpoint, query, CURLE_OPERATION_TIMEDOUT, "");
  rest.add_time_stat(endpoint, query, {1, 2, 3, 4, 5, 6, 0});

  const auto out = rest.collect();
  EXPECT_EQ(out.name(), "rest");
  EXPECT_EQ(out.event_count(), 9u);
  const auto& q = at(out, endpoint, query);
  EXPECT_EQ(q.event_count(), 9u);
  const auto& code = at(q, "curl_error", "28");
  EXPECT_EQ(code.hit_counters_size(), 1);
  EXPECT_EQ(hits(code, "Operation timed out"), 2);
  const auto& times = at(q, "time_stat");
  EXPECT_EQ(times.event_count(), 7u);
  // One sample each, so every mean equals the value passed, in the order the timings were given.
  // The redirect time of 0 still counts as a sample.
  const std::pair<const char*, double> expected[] = {
      {"namelookup_us", 1},    {"connect_us", 2}, {"appconnect_us", 3}, {"pretransfer_us", 4},
      {"starttransfer_us", 5}, {"total_us", 6},   {"redirect_us", 0}};
  for (const auto& [name, value] : expected) {
    ASSERT_NE(mean(times, name), nullptr) << name;
    EXPECT_EQ(mean(times, name)->mean(), value) << name;
  }
}

// Curl errors are filed under their code and REST errors under their HTTP status, each holding a
// hit counter per text; an empty text is kept as "". A generic error goes under the query when one
// is given and at the top of the report when not. There are 5 events in all.
TEST(RestMetric, ErrorKindsAndTheirLevels) {
  cloud::velkit::rest_metric rest;
  rest.inc_curl_error("e", "/q", CURLE_COULDNT_CONNECT, "Failed to connect");
  rest.inc_rest_error("e", "/q", 401, "");
  rest.inc_rest_error("e", "/q", 503, "busy");
  rest.inc_generic_error("e", "/q", "http timeout");
  rest.inc_generic_error("http timeout");

  const auto out = rest.collect();
  EXPECT_EQ(hits(at(out, "e", "/q", "curl_error", "7"), "Failed to connect"), 1);
  EXPECT_EQ(hits(at(out, "e", "/q", "rest_error", "401"), ""), 1);
  EXPECT_EQ(hits(at(out, "e", "/q", "rest_error", "503"), "busy"), 1);
  EXPECT_EQ(hits(at(out, "e", "/q", "generic_error"), "http timeout"), 1);
  EXPECT_EQ(hits(at(out, "generic_error"), "http timeout"), 1);
  EXPECT_EQ(out.event_count(), 5u);
}

// A plain metric already named "time_stat" makes add_time_stat throw, as in the nested type test.
// None of its timings is recorded, so the collection that follows is empty.
TEST(RestMetric, TimeStatNameTakenByAnotherKindThrows) {
  cloud::velkit::rest_metric rest;
  rest.get_or_create_nested_metric<metric>("e")
      .get_or_create_nested_metric<metric>("/q")
      .get_or_create_nested_metric<metric>("time_stat");
  try {
    rest.add_time_stat("e", "/q", {});
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "time_stat pointer is null");
  }
  EXPECT_EQ(rest.collect().event_count(), 0u);
}

// Three accesses and one hit make 4 events. A hit is counted apart from the accesses and is not
// added to them.
TEST(CacheMetric, AccessesAndHits) {
  cloud::velkit::cache_metric cache("url_cache");
  EXPECT_EQ(cache.collect().event_count(), 0u);
  for (int i = 0; i < 3; ++i)
    cache.inc_access();
  cache.inc_hit();
  const auto out = cache.collect();
  EXPECT_EQ(out.name(), "url_cache");
  EXPECT_EQ(hits(out, "access"), 3);
  EXPECT_EQ(hits(out, "hit"), 1);
  EXPECT_EQ(out.event_count(), 4u);
  EXPECT_EQ(cache.collect().event_count(), 0u);  // collecting resets both counters
}

}  // namespace
