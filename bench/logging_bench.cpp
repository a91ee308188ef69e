// The cost of a log statement. A statement whose level is filtered out is compared with
// a relaxed atomic load and compare (its floor); a delivered statement that reaches a
// sink which drops the record is compared with snprintf of the same text.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "allocation_counter.h"
#include "dropping_sink.h"
#include "qvlog/log.h"

namespace {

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
  const long before = bench_support::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    QVLOG(sub, qvlog::levels::dbg) << "cache hit for " << value << " in " << 3.5 << " ms";
  }
  bench_support::report_allocations(state, "allocs_per_stmt", before);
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
  const long before = bench_support::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    QVLOG(sub, qvlog::levels::err) << "cache hit for " << value << " in " << 3.5 << " ms";
  }
  bench_support::report_allocations(state, "allocs_per_stmt", before);
}
BENCHMARK(BM_DeliveredStatement);

}  // namespace

BENCHMARK_MAIN();
