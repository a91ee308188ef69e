// A cached URL check through the checker facade (url_checker::check: parse, hash_url,
// flags, cache look-up with its counting and touch, result line filtered out) at 1/4/8/16
// threads, against the cache benchmark's baseline in the same run (BM_BaselineHit: parse,
// hash_url and std::unordered_map::find under a std::shared_mutex), and against the cache's
// own hit path (BM_CacheHit: parse, hash_url, url_cache_iface::find). Compare
// items_per_second. Every iteration must be a hit: the sender refuses every query, and a
// miss fails the run. BM_CheckerHit also reports the allocations per check.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "allocation_counter.h"
#include "cache/cache-impl.h"
#include "checker/url-checker.h"
#include "dropping_sink.h"
#include "settings/settings.h"
#include "task-pool/task-pool.h"
#include "url-parser/parsed-uri.h"
#include "url-tools/url-hash.h"
#include "url_hit_baseline.h"

namespace {

namespace cv = cloud::velkit;

using bench_support::url_count;
using bench_support::url_text;
const std::vector<std::string>& texts() {
  return bench_support::url_texts();
}

// Every query fails: a benchmark iteration that reaches the service is a miss.
class refusing_sender : public cv::request_sender_iface {
 public:
  std::optional<cv::statistics_response_data> send(cv::statistics_request_data&&) override { refuse(); }
  std::optional<cv::check_url_response_data> send(cv::check_url_request_data&&,
                                                  std::function<void(const cv::check_url_response_data&)>) override {
    refuse();
  }
  std::optional<cv::check_detect_response_data> send(
      cv::check_detect_request_data&&, std::function<void(const cv::check_detect_response_data&)>) override {
    refuse();
  }
  std::optional<cv::check_diff_response_data> send(cv::check_diff_request_data&&) override { refuse(); }
  std::optional<cv::payload_data_response> send(cv::payload_data_request&&) override { refuse(); }

 private:
  [[noreturn]] static void refuse() { throw std::runtime_error("a cached check reached the sender"); }
};

struct fixture {
  std::shared_ptr<cv::settings> hub;
  cv::task_pool pool{bench_support::dropping_sublogger(), 4};
  std::shared_ptr<cv::url_cache_iface> cache;
  std::shared_ptr<cv::url_checker> checker;

  fixture() {
    ::setenv("VELINOR_TLS_DIR", "/", 1);  // a folder without TLS files
    ::unsetenv("VELINOR_ENDPOINTS");
    hub = std::make_shared<cv::settings>(bench_support::dropping_sublogger());
    cache = cv::create_url_cache(bench_support::dropping_sublogger(), hub, pool);
    checker = cv::create_url_checker(bench_support::dropping_sublogger(), std::make_shared<refusing_sender>(), cache,
                                     hub, pool);
    for (const auto& text : texts()) {
      cv::url_tools::parsed_uri uri(text);
      uri.parse();
      cache->add(cv::url_tools::hash_url(uri), cv::url_tools::digest_url(uri), {0, 1});
    }
    while (cache->size() < url_count)  // the "add" tasks run on the pool
      std::this_thread::yield();
  }
};

fixture& shared_fixture() {
  static fixture instance;
  return instance;
}

void BM_CheckerHit(benchmark::State& state) {
  auto& checker = *shared_fixture().checker;
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  std::uint64_t black = 0;
  const long allocations_before = bench_support::allocations();
  try {
    for (auto _ : state) {
      const auto value = checker.check(texts()[i++ % url_count], false, std::string());
      black += value.black;
      benchmark::DoNotOptimize(value);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  if (static_cast<benchmark::IterationCount>(black) != state.iterations()) state.SkipWithError("a wrong verdict");
  // Every thread's allocations (and the pool's) count: per check of all threads, the same
  // figure from each thread, averaged.
  state.counters["allocs_per_check"] =
      benchmark::Counter(static_cast<double>(bench_support::allocations() - allocations_before) /
                             static_cast<double>(state.iterations() * state.threads()),
                         benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckerHit)->Threads(1)->Threads(4)->Threads(8)->Threads(16)->UseRealTime();

void BM_CacheHit(benchmark::State& state) {
  auto& cache = *shared_fixture().cache;
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  std::size_t hits = 0;
  for (auto _ : state) {
    cv::url_tools::parsed_uri uri(texts()[i++ % url_count]);
    uri.parse();
    const auto found = cache.find(cv::url_tools::hash_url(uri), uri);
    hits += found.has_value();
    benchmark::DoNotOptimize(found);
  }
  if (static_cast<benchmark::IterationCount>(hits) != state.iterations()) state.SkipWithError("a look-up missed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheHit)->Threads(1)->Threads(4)->Threads(8)->Threads(16)->UseRealTime();

// The cache benchmark's baseline (no change records).
void BM_BaselineHit(benchmark::State& state) {
  bench_support::baseline_url_hit(state, false);
}
BENCHMARK(BM_BaselineHit)->Threads(1)->Threads(4)->Threads(8)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
