// Eight threads count into one tree while another collects: the sum of every collection
// equals the number of increments, none lost or counted twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "metrics/cache-metric.h"
#include "metrics/connection-metric.h"
#include "metrics/rest-metric.h"
#include "report_lookup.h"

namespace {

using namespace metric_test;

TEST(MetricTreeConcurrency, EightThreadsLoseNoIncrement) {
  constexpr int threads = 8;
  constexpr int rounds = 2000;
  cloud::velkit::connection_metric connection;
  cloud::velkit::rest_metric rest;

  std::atomic<int> running{threads};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::string endpoint = "https://e" + std::to_string(t % 2) + ":443";
      for (int i = 0; i < rounds; ++i) {
        auto& query = connection.get_request_metric(endpoint, "/checkURL");
        query.inc_total();
        query.add_rtt(std::chrono::microseconds(i));
        query.error_metric().inc_generic_error("text " + std::to_string(i % 3));
        rest.add_time_stat(endpoint, "/ver1/checkURL", {1, 1, 1, 1, 1, 1, 1});
        rest.inc_generic_error("loop");
      }
      running.fetch_sub(1);
    });
  }

  std::uint64_t collected = 0;
  std::uint64_t totals = 0;
  const auto take = [&] {
    const auto c = connection.collect();
    collected += c.event_count() + rest.collect().event_count();
    for (const auto& endpoint : c.nested_metrics()) {
      const auto* path = nested(endpoint, "/checkURL");
      if (path != nullptr && hits(*path, "total") > 0) totals += static_cast<std::uint64_t>(hits(*path, "total"));
    }
  };
  while (running.load() > 0)
    take();
  for (auto& w : workers)
    w.join();
  take();

  // Per round: total, rtt, one generic error, seven timings and one top generic error.
  EXPECT_EQ(collected, static_cast<std::uint64_t>(threads) * rounds * 11);
  EXPECT_EQ(totals, static_cast<std::uint64_t>(threads) * rounds);
}

// A cache's counters, nested in a parent as the statistics tree holds them, counted by more
// threads than the counter has stripes while the parent collects.
TEST(MetricTreeConcurrency, CacheCountersLoseNoIncrement) {
  constexpr int threads = 20;
  constexpr int rounds = 5000;
  cloud::velkit::statistic::metric root("root");
  auto& cache = root.get_or_create_nested_metric<cloud::velkit::cache_metric>("url_cache");

  std::atomic<int> running{threads};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        cache.inc_access();
        if (i % 4 == 0) cache.inc_hit();
      }
      running.fetch_sub(1);
    });
  }
  std::int64_t accesses = 0;
  std::int64_t cache_hits = 0;
  std::uint64_t events = 0;
  const auto take = [&] {
    const auto out = root.collect();
    events += out.event_count();
    if (const auto* c = nested(out, "url_cache")) {
      accesses += std::max<std::int64_t>(hits(*c, "access"), 0);
      cache_hits += std::max<std::int64_t>(hits(*c, "hit"), 0);
    }
  };
  while (running.load() > 0)
    take();
  for (auto& w : workers)
    w.join();
  take();

  EXPECT_EQ(accesses, std::int64_t{threads} * rounds);
  EXPECT_EQ(cache_hits, std::int64_t{threads} * rounds / 4);
  EXPECT_EQ(events, static_cast<std::uint64_t>(accesses + cache_hits));
}

}  // namespace
