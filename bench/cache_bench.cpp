// The URL cache against plain baselines, in one run:
//  1. a hit (parse, hash_url, find: look-up, counting, touch), with no change records and
//     with 1,000 of them, at 1/4/8/16 threads, against std::unordered_map::find under a
//     std::shared_mutex plus the same MD5 work (BM_BaselineHit); compare items_per_second;
//  2. memory per cached URL at 1,000,000 entries (BM_MemoryPerUrl), against an
//     std::unordered_map of the same keys and values;
//  3. the longest lookup stall while an expiry pass or a 100,000-item shrink runs at
//     1,000,000 entries (BM_LookupStall), against the longest lookup with nothing running.
//  4. a writer's wait for a store's lock (p50/p99/max of add_item, one every 500 us) while
//     8 or 16 threads run the whole hit path, beside their look-up throughput, with the
//     store's lock (writer_preferring_mutex) and with std::shared_mutex and
//     boost::shared_mutex (BM_WriterWait);
//  5. the process's resident memory per cached URL after 1,000,000 distinct URLs went
//     through the cache's whole add path (BM_RssPerUrl).
// Also the LRU's shared look-up alone with each lock type (BM_LruGet).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/thread/shared_mutex.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cache/cache-impl.h"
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
using clock_type = std::chrono::steady_clock;

std::shared_ptr<cv::settings> hub() {
  static const auto instance = [] {
    ::setenv("VELINOR_TLS_DIR", "/", 1);  // a folder without TLS files
    ::unsetenv("VELINOR_ENDPOINTS");
    return std::make_shared<cv::settings>(bench_support::dropping_sublogger());
  }();
  return instance;
}

cv::task_pool& pool() {
  static cv::task_pool instance(bench_support::dropping_sublogger(), 4);
  return instance;
}

// A URL cache holding url_count URLs, with `modified` change records of other URLs,
// recorded before the results (so every hit checks them and still hits).
std::shared_ptr<cv::url_cache_impl> filled_cache(std::size_t modified) {
  auto cache = std::make_shared<cv::url_cache_impl>(bench_support::dropping_sublogger(), hub(), pool());
  for (std::size_t i = 0; i < modified; ++i)
    cache->wrapper()->storage().modified_->add_item(
        cv::url_tools::hash_url([&] {
          cv::url_tools::parsed_uri uri("http://changed" + std::to_string(i) + ".example/");
          uri.parse();
          return uri;
        }()),
        {clock_type::now()});
  for (std::size_t i = 0; i < url_count; ++i) {
    cv::url_tools::parsed_uri uri(url_text(i));
    uri.parse();
    cache->add(cv::url_tools::hash_url(uri), cv::url_tools::digest_url(uri), {0, 1});
  }
  while (cache->size() < url_count)  // the "add" tasks run on the pool
    std::this_thread::yield();
  return cache;
}

const std::vector<std::string>& texts() {
  return bench_support::url_texts();
}

// 1. The hit path.
void BM_UrlHit(benchmark::State& state) {
  static std::shared_ptr<cv::url_cache_impl> caches[2];
  static std::once_flag once[2];
  const int which = state.range(0) == 0 ? 0 : 1;
  std::call_once(once[which], [&] { caches[which] = filled_cache(static_cast<std::size_t>(state.range(0))); });
  auto& cache = *caches[which];
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  std::size_t hits = 0;
  for (auto _ : state) {
    const std::string& text = texts()[i++ % url_count];
    cv::url_tools::parsed_uri uri(text);
    uri.parse();
    const auto found = cache.find(cv::url_tools::hash_url(uri), uri);
    hits += found.has_value();
    benchmark::DoNotOptimize(found);
  }
  if (static_cast<benchmark::IterationCount>(hits) != state.iterations()) state.SkipWithError("a look-up missed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UrlHit)
    ->ArgName("modified")
    ->Arg(0)
    ->Arg(1000)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->Threads(16)
    ->UseRealTime();

// The common baseline; with change records it also computes every part hash, as the cache does.
void BM_BaselineHit(benchmark::State& state) {
  bench_support::baseline_url_hit(state, state.range(0) != 0);
}
BENCHMARK(BM_BaselineHit)
    ->ArgName("modified")
    ->Arg(0)
    ->Arg(1000)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->Threads(16)
    ->UseRealTime();

// The shared look-up of the store alone, with each lock type.
template <typename Mutex>
void BM_LruGet(benchmark::State& state) {
  static cv::lru_cache<int, Mutex>* store = [] {
    auto* s = new cv::lru_cache<int, Mutex>(bench_support::dropping_sublogger());
    for (std::size_t i = 0; i < 1000; ++i)
      s->add_item(std::to_string(i), 1);
    return s;
  }();
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < 1000; ++i)
    keys.push_back(std::to_string(i));
  std::size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(store->get_item(keys[i++ % keys.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_LruGet, cv::writer_preferring_mutex)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_LruGet, std::shared_mutex)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_LruGet, boost::shared_mutex)->Threads(1)->Threads(8)->UseRealTime();

std::vector<std::string> million_keys() {
  std::vector<std::string> keys;
  keys.reserve(1000000);
  for (std::size_t i = 0; i < 1000000; ++i) {
    cv::url_tools::parsed_uri uri("http://host" + std::to_string(i) + ".example/index.html");
    uri.parse();
    keys.push_back(cv::url_tools::hash_url(uri));
  }
  return keys;
}

std::size_t heap_in_use() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;  // small blocks, and blocks of their own mapping
}

// 2. Memory per cached URL: the heap the results store holds for 1,000,000 URLs.
void BM_MemoryPerUrl(benchmark::State& state) {
  const auto keys = million_keys();
  for (auto _ : state) {
    const std::size_t before_cache = heap_in_use();
    {
      auto cache = std::make_unique<cv::url_cache_storage>(bench_support::dropping_sublogger());
      const auto now = clock_type::now();
      for (const auto& key : keys)
        cache->results_->add_item(key, {now, {0, 1}});
      state.counters["cache_B_per_url"] = static_cast<double>(heap_in_use() - before_cache) / keys.size();
      benchmark::DoNotOptimize(cache->results_->get_size());
    }
    const std::size_t before_map = heap_in_use();
    {
      std::unordered_map<std::string, cv::check_url_result_value> map;
      for (const auto& key : keys)
        map.emplace(key, cv::check_url_result_value{0, 1});
      state.counters["baseline_map_B_per_url"] = static_cast<double>(heap_in_use() - before_map) / keys.size();
      benchmark::DoNotOptimize(map.size());
    }
  }
}
BENCHMARK(BM_MemoryPerUrl)->Iterations(1)->Unit(benchmark::kMillisecond);

// 3. The longest stall of look-ups (two threads, each timing every get_item) while `work`
// runs on the results store of 1,000,000 entries; and, in the same run, the longest
// look-up over as long a time with nothing running.
// `batch` is the store's batch size: the default, or everything in one hold of the lock as
// a store without batches would do it (the baseline of the shrink).
template <typename Work>
void measure_stall(benchmark::State& state, std::size_t batch, Work&& work) {
  static const auto keys = million_keys();
  // Per iteration; on a busy machine a reader may lose its processor for a while, so the
  // least noisy iteration (the smallest figure) is reported beside the median.
  std::vector<double> busy_stalls, idle_stalls, work_times;
  for (auto _ : state) {
    state.PauseTiming();
    auto cache = std::make_unique<cv::lru_cache<cv::check_url_info>>(bench_support::dropping_sublogger(), batch);
    auto& results = *cache;
    for (const auto& key : keys)
      results.add_item(key, {clock_type::now(), {0, 1}});
    const auto run_readers = [&](const auto& body) {
      std::atomic<bool> stop{false};
      std::atomic<std::int64_t> longest{0};
      std::vector<std::thread> readers;
      for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&, t] {
          std::size_t i = static_cast<std::size_t>(t) * 500000;
          std::int64_t mine = 0;
          while (!stop.load(std::memory_order_relaxed)) {
            const auto start = clock_type::now();
            benchmark::DoNotOptimize(results.get_item(keys[i++ % keys.size()]));
            mine = std::max<std::int64_t>(mine, (clock_type::now() - start).count());
          }
          std::int64_t seen = longest.load();
          while (mine > seen && !longest.compare_exchange_weak(seen, mine)) {
          }
        });
      }
      // Let the readers run before and after the work, so that a stall is inside.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const auto start = clock_type::now();
      body();
      const auto took = clock_type::now() - start;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      stop = true;
      for (auto& r : readers)
        r.join();
      return std::make_pair(longest.load() / 1e6, std::chrono::duration<double, std::milli>(took).count());
    };
    idle_stalls.push_back(run_readers([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }).first);
    state.ResumeTiming();
    const auto [busy, took] = run_readers([&] { work(results, keys); });
    busy_stalls.push_back(busy);
    work_times.push_back(took);
    state.PauseTiming();
    cache.reset();
    state.ResumeTiming();
  }
  const auto min_and_median = [&](const char* name, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    state.counters[std::string(name) + "_min"] = values.front();
    state.counters[std::string(name) + "_med"] = values[values.size() / 2];
  };
  min_and_median("stall_ms", busy_stalls);
  min_and_median("baseline_idle_stall_ms", idle_stalls);
  min_and_median("work_ms", work_times);
}

using results_lru = cv::lru_cache<cv::check_url_info>;

void BM_LookupStall_ExpiryPassNothingExpired(benchmark::State& state) {
  measure_stall(state, results_lru::default_batch_size, [](results_lru& results, const std::vector<std::string>&) {
    // A threshold before every insertion: the whole list is walked, nothing removed.
    benchmark::DoNotOptimize(results.remove_expired(clock_type::time_point{}));
  });
}
void BM_LookupStall_ExpiryPass100k(benchmark::State& state) {
  measure_stall(state, results_lru::default_batch_size, [](results_lru& results, const std::vector<std::string>& keys) {
    // Inserted in key order: the first 100,000 are the oldest.
    const auto threshold = results.get_item_info(keys[99999])->insertion_time;
    if (results.remove_expired(threshold) < 100000) std::abort();
  });
}
void BM_LookupStall_Shrink100k(benchmark::State& state) {
  measure_stall(state, static_cast<std::size_t>(state.range(0)),
                [](results_lru& results, const std::vector<std::string>&) {
                  results.shrink_to_size(900000);
                  if (results.get_size() != 900000) std::abort();
                });
}
BENCHMARK(BM_LookupStall_ExpiryPassNothingExpired)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupStall_ExpiryPass100k)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupStall_Shrink100k)
    ->ArgName("batch")
    ->Arg(results_lru::default_batch_size)
    ->Arg(1000000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// 4. The wait of a writer under a stream of look-ups. `range(0)` reader threads run the
// whole hit path (parse, key, find with its counting and coalesced touches) on a URL cache
// whose stores use `Mutex`; this thread adds an item every 500 us for 2 s and times each
// add_item (the body of the "add" task). Readers stop only after the writer's last add, so
// every wait is measured whole, with readers still running. With `store_only` the readers
// run only the store's look-up, back to back.
template <typename Mutex>
void BM_WriterWait(benchmark::State& state) {
  using storage = cv::url_cache<cv::lru_cache<cv::check_url_info, Mutex>, cv::lru_cache<cv::modified_url_info, Mutex>>;
  using wrapper = cv::cache_wrapper<cv::check_url_result_value, cv::check_type::url, storage, cv::task_pool>;
  const int reader_count = static_cast<int>(state.range(0));
  // 1: the readers run the store's look-up alone, back to back (the lock is held most often).
  const bool store_only = state.range(1) != 0;
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < url_count; ++i) {
    cv::url_tools::parsed_uri uri(url_text(i));
    uri.parse();
    keys.push_back(cv::url_tools::hash_url(uri));
  }
  std::vector<double> waits_ms;
  std::uint64_t lookups = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto cache = std::make_shared<wrapper>(bench_support::dropping_sublogger(), hub(), pool());
    cache->run();
    for (std::size_t i = 0; i < url_count; ++i) {
      cv::url_tools::parsed_uri uri(url_text(i));
      uri.parse();
      cache->storage().results_->add_item(cv::url_tools::hash_url(uri),
                                          {clock_type::now(), {0, 1}, cv::url_tools::digest_url(uri)});
    }
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> done{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < reader_count; ++t) {
      readers.emplace_back([&, t] {
        std::size_t i = static_cast<std::size_t>(t) * 7919;
        std::uint64_t hits = 0;
        std::uint64_t mine = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          if (store_only) {
            hits += cache->storage().results_->get_item(keys[i++ % url_count]).has_value();
          } else {
            const std::string& text = texts()[i++ % url_count];
            cv::url_tools::parsed_uri uri(text);
            uri.parse();
            hits += cache->find(cv::url_tools::hash_url(uri), uri).has_value();
          }
          ++mine;
        }
        if (hits != mine) std::abort();
        done.fetch_add(mine);
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = clock_type::now();
    // A writer that is still waiting 5 s after the start is let in by stopping the readers:
    // its wait is then reported as 5 s less its start, a lower bound.
    std::atomic<bool> writer_done{false};
    std::thread watchdog([&] {
      while (!writer_done.load() && clock_type::now() - start < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stop = true;
    });
    std::uint64_t n = 0;
    while (clock_type::now() - start < std::chrono::seconds(2) && !stop.load()) {
      const std::string key = "writer" + std::to_string(n++);
      const auto before = clock_type::now();
      cache->storage().results_->add_item(key, {before, {0, 1}, 0});
      waits_ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - before).count());
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    writer_done = true;
    watchdog.join();
    for (auto& r : readers)
      r.join();
    seconds += std::chrono::duration<double>(clock_type::now() - start).count();
    lookups += done.load();
    if (cache->storage().results_->get_size() != url_count + n) std::abort();
  }
  std::sort(waits_ms.begin(), waits_ms.end());
  const auto at = [&](double q) {
    return waits_ms[std::min(waits_ms.size() - 1, static_cast<std::size_t>(q * waits_ms.size()))];
  };
  state.counters["writes"] = static_cast<double>(waits_ms.size());
  state.counters["wait_p50_ms"] = at(0.5);
  state.counters["wait_p99_ms"] = at(0.99);
  state.counters["wait_max_ms"] = waits_ms.back();
  state.counters["lookups_per_s"] = static_cast<double>(lookups) / seconds;
}
BENCHMARK_TEMPLATE(BM_WriterWait, cv::writer_preferring_mutex)
    ->ArgNames({"readers", "store_only"})
    ->ArgsProduct({{8, 16}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_WriterWait, std::shared_mutex)
    ->ArgNames({"readers", "store_only"})
    ->ArgsProduct({{8, 16}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_WriterWait, boost::shared_mutex)
    ->ArgNames({"readers", "store_only"})
    ->ArgsProduct({{8, 16}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// 5. Resident memory per cached URL: 1,000,000 distinct URLs parsed, keyed and added
// through the cache object's add (the decision, the "add" task on the pool, the store),
// paced as checks are,
// the growth of the process's resident set divided by the count. Run it alone
// (--benchmark_filter=RssPerUrl): what other benchmarks freed before may be reused.
void BM_RssPerUrl(benchmark::State& state) {
  constexpr std::size_t count = 1000000;
  for (auto _ : state) {
    auto cache = std::make_shared<cv::url_cache_impl>(bench_support::dropping_sublogger(), hub(), pool());
    hub()->modify<cloud::settings::CacheURLT>([](cloud::settings::CacheURLT& t) {
      t.max_size = 2 * count;
      t.target_size = 2 * count;
    });
    const std::size_t before = resident_bytes();
    for (std::size_t i = 0; i < count; ++i) {
      cv::url_tools::parsed_uri uri("http://host" + std::to_string(i) +
                                    ".example/path/page.html?id=" + std::to_string(i));
      uri.parse();
      cache->add(cv::url_tools::hash_url(uri), cv::url_tools::digest_url(uri), {0, 1});
      // As checks through the library, whose answers arrive one round trip apart, the "add"
      // tasks do not pile up in the pool's queue.
      if (i % 1024 == 1023)
        while (cache->size() < i + 1)
          std::this_thread::yield();
    }
    while (cache->size() < count)  // the "add" tasks run on the pool
      std::this_thread::yield();
    state.counters["rss_B_per_url"] = static_cast<double>(resident_bytes() - before) / count;
    state.PauseTiming();
    cache.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RssPerUrl)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
