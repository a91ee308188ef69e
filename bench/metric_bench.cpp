// The cost of counting into the metric tree from 1 and 8 threads. The baseline is a relaxed
// std::atomic increment of one shared counter; a hit counter is such an increment, a mean
// counter adds a mutex. A cache's counter (every cache look-up counts one access) is striped
// per thread: its 8-thread line should be about 8x its 1-thread line (compare items/s).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "metrics/cache-metric.h"
#include "metrics/metric.h"

namespace {

std::atomic<std::uint64_t> baseline{0};
cloud::velkit::statistic::hit_counter hits("hit");
cloud::velkit::statistic::mean_counter means("mean");
cloud::velkit::cache_metric cache("url_cache");

void BM_BaselineRelaxedAtomic(benchmark::State& state) {
  for (auto _ : state)
    baseline.fetch_add(1, std::memory_order_relaxed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineRelaxedAtomic)->Threads(1)->Threads(8)->UseRealTime();

void BM_HitCounter(benchmark::State& state) {
  for (auto _ : state)
    hits.hit();
}
BENCHMARK(BM_HitCounter)->Threads(1)->Threads(8)->UseRealTime();

void BM_MeanCounter(benchmark::State& state) {
  std::int64_t sample = state.thread_index();
  for (auto _ : state)
    means.add(++sample & 1023);
}
BENCHMARK(BM_MeanCounter)->Threads(1)->Threads(8)->UseRealTime();

void BM_CacheMetricIncAccess(benchmark::State& state) {
  for (auto _ : state)
    cache.inc_access();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheMetricIncAccess)->Threads(1)->Threads(8)->UseRealTime();

// The earlier counting path of a cache (a named look-up under the metric's mutex per
// increment), kept as the figure the cache's counter is measured against.
cloud::velkit::statistic::metric named("url_cache");

void BM_MetricNamedIncrement(benchmark::State& state) {
  for (auto _ : state)
    named.get_or_create_hit_counter("access").hit();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetricNamedIncrement)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
