// The cost of a log statement. A statement whose level is filtered out is compared with
// a relaxed atomic load and compare (its floor); a delivered statement that reaches a
// sink which drops the record is compared with snprintf of the same text.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "dropping_sink.h"
#include "qvlog/log.h"

// Counts allocations so that each benchmark reports how many it makes per statement.
static std::atomic<long> allocations{0};

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

void report_allocations(benchmark::State& state, long before) {
  state.counters["allocs_per_stmt"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}

std::atomic<int> threshold{6};

void BM_BaselineAtomicCompare(benchmark::State& state) {
  int level = 11;
  for (auto _ : state) {
    benchmark::DoNotOptimize(level);
    const int t = threshold.load(std::memory_order_relaxed);
    bool logged = level >= 2 && level <= t;
    benchmark::DoNotOptimize(logged);
  }
}
BENCHMARK(BM_BaselineAtomicCompare);

void BM_FilteredStatement(benchmark::State& state) {
  const auto& sub = bench_support::dropping_sublogger();
  int value = 42;
  const long before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    QVLOG(sub, qvlog::levels::dbg) << "cache hit for " << value << " in " << 3.5 << " ms";
  }
  report_allocations(state, before);
}
BENCHMARK(BM_FilteredStatement);

void BM_BaselineSnprintf(benchmark::State& state) {
  int value = 42;
  char buffer[128];
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    std::snprintf(buffer, sizeof buffer, "%s(%d) cache hit for %d in %g ms", "logging_bench.cpp", 60, value, 3.5);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_BaselineSnprintf);

void BM_DeliveredStatement(benchmark::State& state) {
  const auto& sub = bench_support::dropping_sublogger();
  int value = 42;
  const long before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    QVLOG(sub, qvlog::levels::err) << "cache hit for " << value << " in " << 3.5 << " ms";
  }
  report_allocations(state, before);
}
BENCHMARK(BM_DeliveredStatement);

}  // namespace

BENCHMARK_MAIN();
