// The URLs of the cached-check benchmarks and their common baseline: the same parsing and URL
// key (MD5) as a cached check, then std::unordered_map::find under a std::shared_mutex. The
// cache, checker and facade benchmarks all measure their hit paths against this one loop.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "url-parser/parsed-uri.h"
#include "url-tools/url-hash.h"

namespace bench_support {

inline constexpr std::size_t url_count = 10000;

inline std::string url_text(std::size_t i) {
  return "http://www.site" + std::to_string(i % 997) + ".example/path/page" + std::to_string(i) +
         ".html?id=" + std::to_string(i);
}

inline const std::vector<std::string>& url_texts() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> t;
    for (std::size_t i = 0; i < url_count; ++i)
      t.push_back(url_text(i));
    return t;
  }();
  return all;
}

// One iteration per look-up of one of the url_count URLs, all present. With `part_hashes` the
// loop also computes every part hash of the URL, as the cache does when it holds change records.
inline void baseline_url_hit(benchmark::State& state, bool part_hashes) {
  struct verdict {
    std::uint64_t white, black;
  };
  struct store_type {
    std::shared_mutex mutex;
    std::unordered_map<std::string, verdict> map;
  };
  static store_type store;
  static std::once_flag once;
  std::call_once(once, [] {
    for (const auto& text : url_texts()) {
      cloud::velkit::url_tools::parsed_uri uri(text);
      uri.parse();
      store.map.emplace(cloud::velkit::url_tools::hash_url(uri), verdict{0, 1});
    }
  });
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  std::size_t hits = 0;
  for (auto _ : state) {
    cloud::velkit::url_tools::parsed_uri uri(url_texts()[i++ % url_count]);
    uri.parse();
    const std::string key = cloud::velkit::url_tools::hash_url(uri);
    if (part_hashes) benchmark::DoNotOptimize(cloud::velkit::url_tools::get_all_parts_hashes(uri));
    std::shared_lock lock(store.mutex);
    const auto found = store.map.find(key);
    hits += found != store.map.end();
    benchmark::DoNotOptimize(found);
  }
  if (static_cast<benchmark::IterationCount>(hits) != state.iterations()) state.SkipWithError("a look-up missed");
  state.SetItemsProcessed(state.iterations());
}

}  // namespace bench_support
