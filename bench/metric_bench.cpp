// The cost of counting into the metric tree from 1 and 8 threads. The baseline is a relaxed
// std::atomic increment of one shared counter; a hit counter adds a sequentially consistent
// increment, a mean counter a mutex, and a metric's named increment the map lookup under the
// metric's mutex.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "statistic-proccessor/cache-metric.h"
#include "statistic-proccessor/metric.h"

namespace {

std::atomic<std::uint64_t> baseline{0};
cloud::velkit::statistic::hit_counter hits("hit");
cloud::velkit::statistic::mean_counter means("mean");
cloud::velkit::cache_metric cache("url_cache");

void BM_BaselineRelaxedAtomic(benchmark::State& state) {
  for (auto _ : state)
    baseline.fetch_add(1, std::memory_order_relaxed);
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
}
BENCHMARK(BM_CacheMetricIncAccess)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
