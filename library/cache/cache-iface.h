// The result caches as the rest of the library holds them. The virtual slot order is fixed:
// destructors, get_metric, clear, size, get_last_invalidation_time,
// set_last_invalidation_time, invalidate_cache, then find and add of each kind.
// Every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "check-result/check-result.h"
#include "metrics/metric.h"
#include "rest-client/query/response-data.h"
#include "url-parser/parsed-uri.h"
#include "url-tools/url-hash.h"

namespace cloud::velkit {

class common_cache_iface {
 public:
  using clock = std::chrono::steady_clock;

  virtual ~common_cache_iface() = default;
  // The cache's "url_cache" or "detect_cache" metric with the counters "access" and "hit".
  virtual std::shared_ptr<statistic::metric_iface> get_metric() = 0;
  // Empties the cache (as a task on its pool).
  virtual void clear() = 0;
  // The number of cached verdicts; throws std::runtime_error "different map and list sizes"
  // when the store is inconsistent.
  virtual std::size_t size() = 0;
  // The service's last update time that the cache has taken over (0 at first).
  virtual std::uint64_t get_last_invalidation_time() const = 0;
  virtual void set_last_invalidation_time(std::uint64_t time) = 0;
  // Applies a difference answer; may move the key list out of `info`.
  virtual void invalidate_cache(cache_invalidation_info& info) = 0;
};

class url_cache_iface : public common_cache_iface {
 public:
  // `key` is url_tools::hash_url(uri). A verdict stored for another URL under the same key
  // is not returned.
  virtual std::optional<check_url_result_value> find(const std::string& key, const url_tools::parsed_uri& uri) = 0;
  // `digest` is url_tools::digest_url of the URL the verdict is for. `sent`: when the query
  // that answered `value` was sent. The value is as old as that: a change that the service
  // reported later makes it stale, and it is not kept when the cache was cleared after that
  // time.
  virtual void add(const std::string& key, url_tools::url_digest digest, const check_url_result_value& value,
                   clock::time_point sent) = 0;
  // A value as old as now.
  void add(const std::string& key, url_tools::url_digest digest, const check_url_result_value& value) {
    add(key, digest, value, clock::now());
  }
};

class detects_cache_iface : public common_cache_iface {
 public:
  virtual std::optional<check_detect_result_value> find(const std::string& hash) = 0;
  // `sent` as for URLs: not kept when the cache was cleared, or items of it were removed on
  // the service's report of changes, after that time.
  virtual void add(const std::string& hash, const check_detect_result_value& value, clock::time_point sent) = 0;
  void add(const std::string& hash, const check_detect_result_value& value) { add(hash, value, clock::now()); }
};

}  // namespace cloud::velkit
