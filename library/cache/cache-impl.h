// The cache objects behind the cache interfaces, the wrapper types of both caches, and the
// factories that build and start them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cache/cache-iface.h"
#include "cache/cache-wrapper.h"
#include "cache/lru-cache.h"
#include "cache/url-cache.h"
#include "qvlog/sink.h"
#include "settings/settings.h"
#include "task-pool/task-pool.h"

namespace cloud::velkit {

using url_cache_storage = url_cache<lru_cache<check_url_info>, lru_cache<modified_url_info>>;
using url_cache_wrapper = cache_wrapper<check_url_result_value, check_type::url, url_cache_storage, task_pool>;
using detects_cache_wrapper =
    cache_wrapper<check_detect_result_value, check_type::detect, lru_cache<check_detect_result_value>, task_pool>;

// Owns the wrapper; builds it and runs it (settings, subscriptions, expiry task).
template <typename Iface, typename Wrapper>
class base_cache_impl : public Iface {
 public:
  // The wrapper is owned by a shared_ptr before run() is called, because run hands weak_from_this
  // to its subscriptions and its expiry task; an exception from run leaves the cache object
  // unconstructed.
  base_cache_impl(const qvlog::sublogger& logger, std::shared_ptr<settings> settings, task_pool& pool)
      : wrapper_(std::make_shared<Wrapper>(logger, std::move(settings), pool)) {
    wrapper_->run();
  }

  std::shared_ptr<statistic::metric_iface> get_metric() override { return wrapper_->metric(); }
  void clear() override { wrapper_->clear(); }
  // Relaxed: only the number itself passes through here.
  std::uint64_t get_last_invalidation_time() const override {
    return wrapper_->last_invalidation_time().load(std::memory_order_relaxed);
  }
  // Overwrites outright, even with an older time, whereas the difference path of invalidate_cache
  // only moves the time forward.
  void set_last_invalidation_time(std::uint64_t time) override {
    wrapper_->last_invalidation_time().store(time, std::memory_order_relaxed);
  }
  // On a posted removal or clean, the key list is moved out of `info` and left empty.
  void invalidate_cache(cache_invalidation_info& info) override { wrapper_->invalidate_cache(info); }

  // For tests and benchmarks: the wrapper itself.
  const std::shared_ptr<Wrapper>& wrapper() const { return wrapper_; }

 protected:
  // Shared, because tasks, timers and subscriptions hold only weak references; once the last owner
  // drops it, they find it gone and end or throw.
  std::shared_ptr<Wrapper> wrapper_;
};

class url_cache_impl final : public base_cache_impl<url_cache_iface, url_cache_wrapper> {
 public:
  using base_cache_impl::base_cache_impl;
  ~url_cache_impl() override;

  std::size_t size() override;
  std::optional<check_url_result_value> find(const std::string& key, const url_tools::parsed_uri& uri) override;
  using url_cache_iface::add;
  void add(const std::string& key, url_tools::url_digest digest, const check_url_result_value& value,
           clock::time_point sent) override;
};

class detects_cache_impl final : public base_cache_impl<detects_cache_iface, detects_cache_wrapper> {
 public:
  using base_cache_impl::base_cache_impl;
  ~detects_cache_impl() override;

  std::size_t size() override;
  std::optional<check_detect_result_value> find(const std::string& hash) override;
  using detects_cache_iface::add;
  void add(const std::string& hash, const check_detect_result_value& value, clock::time_point sent) override;
};

// Build a running cache; any failure of its construction or first settings propagates.
std::shared_ptr<url_cache_iface> create_url_cache(const qvlog::sublogger& logger, std::shared_ptr<settings> settings,
                                                  task_pool& pool);
// Like create_url_cache, this returns a detect cache that has already taken its sizes, its CacheT
// table, its subscriptions and its expiry task.
std::shared_ptr<detects_cache_iface> create_detects_cache(const qvlog::sublogger& logger,
                                                          std::shared_ptr<settings> settings, task_pool& pool);

}  // namespace cloud::velkit
