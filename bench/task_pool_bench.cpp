// What a named asynchronous task costs over the bare thread pool it runs on: throughput
// of posting a batch of small tasks on 4 threads until all have run, and the latency from
// posting one task to its start. The baseline posts the same work with boost::asio::post
// on a bare 4-thread pool in the same run. Allocations per task are counted through operator
// new: Asio takes the bare pool's work items from aligned_alloc, which the counter does not
// see, while a task carves its work item out of its own allocation. BM_ColdCheckHandOffs
// times the thread hand-offs of one cold URL check without the network (see there).
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <thread>

#include "allocation_counter.h"
#include "dropping_sink.h"
#include "rest-client/libcurl-wrapper/work-queue.h"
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

// The thread hand-offs of one cold check, without the network: the caller posts the query
// as an asynchronous task on one pool (the REST connector's), the task queues a request on a
// work_queue for a worker thread of its own (the requester's) and waits for its promise;
// the worker answers at once; the caller waits for the task's future. A one-shot task is
// posted on a second pool on the way back (the cache's add task). One item at a time, with a
// pause of `state.range(0)` microseconds of the caller's own work between checks, so the
// threads go to sleep as they do between cold checks. The baseline is the same caller doing
// the same work on its own thread (a direct call): the difference is the hand-off cost that
// the designed path adds to every cold check beside the transfer itself.
struct request_item {
  std::promise<int> answer;
};

void pause_for(std::chrono::microseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < until) {
  }
}

void BM_BaselineColdCheckDirect(benchmark::State& state) {
  const std::chrono::microseconds pause(state.range(0));
  int answers = 0;
  for (auto _ : state) {
    std::promise<int> answer;
    auto reply = answer.get_future();
    answer.set_value(1);
    answers += reply.get();
    benchmark::DoNotOptimize(answers);
    pause_for(pause);
  }
  if (answers != static_cast<int>(state.iterations())) state.SkipWithError("an answer is missing");
}
BENCHMARK(BM_BaselineColdCheckDirect)->Arg(0)->Arg(50)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ColdCheckHandOffs(benchmark::State& state) {
  const std::chrono::microseconds pause(state.range(0));
  cloud::velkit::task_pool connector_pool(bench_support::dropping_sublogger(), threads);
  cloud::velkit::task_pool cache_pool(bench_support::dropping_sublogger(), threads);
  cloud::velkit::work_queue<request_item> queue;
  queue.set_limit(1024);
  std::atomic<bool> stopping{false};
  std::thread worker([&queue, &stopping] {
    while (!stopping.load()) {
      request_item item;
      if (queue.pop(item, std::chrono::seconds(1))) item.answer.set_value(1);
    }
  });
  std::atomic<int> added{0};
  int answers = 0;
  for (auto _ : state) {
    auto task = connector_pool.post_async_task(
        [&queue] {
          request_item item;
          auto reply = item.answer.get_future();
          queue.push(std::move(item), std::chrono::seconds(10));
          return reply.get();
        },
        "/checkURL async send");
    answers += task->future().get();
    cache_pool.post_async_task([&added] { added.fetch_add(1, std::memory_order_release); }, "add");
    pause_for(pause);
  }
  stopping.store(true);
  queue.stop();
  worker.join();
  wait_until(added, static_cast<int>(state.iterations()));
  if (answers != static_cast<int>(state.iterations())) state.SkipWithError("an answer is missing");
}
BENCHMARK(BM_ColdCheckHandOffs)->Arg(0)->Arg(50)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
