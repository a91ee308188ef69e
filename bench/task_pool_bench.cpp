// What a named asynchronous task costs over the bare thread pool it runs on: throughput
// of posting a batch of small tasks on 4 threads until all have run, and the latency from
// posting one task to its start. The baseline posts the same work with boost::asio::post
// on a bare 4-thread pool in the same run. Allocations per task are counted through operator
// new: Asio takes the bare pool's work items from aligned_alloc, which the counter does not
// see, while a task carves its work item out of its own allocation.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "allocation_counter.h"
#include "dropping_sink.h"
#include "task-pool/task-pool.h"

namespace {

constexpr int batch = 1000;
constexpr unsigned threads = 4;

void wait_until(const std::atomic<int>& counter, int value) {
  while (counter.load(std::memory_order_acquire) < value)
    std::this_thread::yield();
}

void BM_BaselineAsioPostThroughput(benchmark::State& state) {
  boost::asio::thread_pool pool(threads);
  std::atomic<int> ran{0};
  const long before = bench_support::allocations();
  for (auto _ : state) {
    ran.store(0, std::memory_order_relaxed);
    for (int i = 0; i < batch; ++i)
      boost::asio::post(pool, [&ran] { ran.fetch_add(1, std::memory_order_release); });
    wait_until(ran, batch);
  }
  bench_support::report_allocations(state, "allocs_per_task", before, batch);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_BaselineAsioPostThroughput)->UseRealTime();

void BM_PostAsyncTaskThroughput(benchmark::State& state) {
  cloud::velkit::task_pool pool(bench_support::dropping_sublogger(), threads);
  std::atomic<int> ran{0};
  const long before = bench_support::allocations();
  for (auto _ : state) {
    ran.store(0, std::memory_order_relaxed);
    for (int i = 0; i < batch; ++i) {
      pool.post_async_task([&ran] { ran.fetch_add(1, std::memory_order_release); }, "add");
    }
    wait_until(ran, batch);
  }
  bench_support::report_allocations(state, "allocs_per_task", before, batch);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PostAsyncTaskThroughput)->UseRealTime();

void BM_BaselineAsioPostLatency(benchmark::State& state) {
  boost::asio::thread_pool pool(threads);
  std::atomic<int> ran{0};
  int expected = 0;
  for (auto _ : state) {
    boost::asio::post(pool, [&ran] { ran.fetch_add(1, std::memory_order_release); });
    wait_until(ran, ++expected);
  }
}
BENCHMARK(BM_BaselineAsioPostLatency)->UseRealTime();

void BM_PostAsyncTaskLatency(benchmark::State& state) {
  cloud::velkit::task_pool pool(bench_support::dropping_sublogger(), threads);
  std::atomic<int> ran{0};
  int expected = 0;
  for (auto _ : state) {
    pool.post_async_task([&ran] { ran.fetch_add(1, std::memory_order_release); }, "add");
    wait_until(ran, ++expected);
  }
}
BENCHMARK(BM_PostAsyncTaskLatency)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
