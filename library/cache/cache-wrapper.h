// A result cache: the verdicts of one kind of check (URLs or file hashes) under their keys,
// with the settings that decide what is kept and for how long, a repeating expiry task, and
// the size limits. Lookups run on the caller's thread and take only the storage's shared
// locks; the insertion of a verdict by add (one item) and the removal of a stale URL verdict
// by find run on the caller's thread too, every other change of the storage runs as a named
// task on the cache's pool. Tasks, the expiry timer and the settings
// callbacks hold weak references, so the cache may be destroyed while they are queued.
//
// A verdict is as old as the query that answered it: the URL cache stamps it with the time
// the query was sent, and neither cache keeps a verdict whose query was sent before the
// cache last forgot verdicts it cannot tell apart afterwards (any full clean; the detect
// cache's removals, which keep no record of the removed keys).
//
// Thread safety: every public operation may be called from any thread. mutex_ guards the
// size copies, lifetime_, expiration_period_, enabled_types_, expiration_task_ and
// invalidated_at_; it never guards the storage, whose stores lock themselves (add holds it
// shared while it inserts, so that a clear stamped after its check comes after its
// insertion). Lock order: mutex_ before any store lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cache/lru-cache.h"
#include "cache/pending-touches.h"
#include "cache/url-cache.h"
#include "check-result/check-result.h"
#include "common/durations.h"
#include "common/utils.h"
#include "metrics/cache-metric.h"
#include "qvlog/log.h"
#include "rest-client/query/response-data.h"
#include "settings/settings.h"
#include "task-pool/task-pool.h"
#include "url-parser/parsed-uri.h"
#include "url-tools/url-hash.h"

namespace cloud::velkit {

template <typename Value, check_type Type, typename Storage, typename Pool>
class cache_wrapper : public std::enable_shared_from_this<cache_wrapper<Value, Type, Storage, Pool>> {
 public:
  static constexpr bool is_url = Type == check_type::url;
  static constexpr const char* name = is_url ? "url_cache" : "detect_cache";

  using type_key = std::conditional_t<is_url, cloud_url_category::category, virus_type>;
  using size_table = std::conditional_t<is_url, cloud::settings::CacheURLT, cloud::settings::CacheDetectsT>;
  using clock = std::chrono::steady_clock;

 private:
  template <typename S>
  struct url_results {
    using type = typename S::results_type;
  };
  // The store of the verdicts, its touch token and touch.
  using results_type = typename std::conditional_t<is_url, url_results<Storage>, std::type_identity<Storage>>::type;
  using touch_token = typename results_type::touch_token;
  using touch = typename results_type::touch;

 public:
  // Applies no settings: run() does.
  cache_wrapper(const qvlog::sublogger& logger, std::shared_ptr<settings> settings, Pool& pool)
      : logger_(logger),
        pool_(pool),
        settings_(std::move(settings)),
        metric_(std::make_shared<cache_metric>(name)),
        storage_(std::make_unique<Storage>(logger)) {}
  // Releases the expiry task without expiring it: its later runs find the cache gone.
  virtual ~cache_wrapper() = default;
  cache_wrapper(const cache_wrapper&) = delete;
  cache_wrapper& operator=(const cache_wrapper&) = delete;

  // Once: the size limits, the CacheT table, the two subscriptions and the expiry task.
  // An exception leaves the cache not run (a later call tries again).
  void run() {
    std::call_once(run_flag_, [this] {
      const size_table sizes = settings_->template get<size_table>();
      const cloud::settings::CacheT cache = settings_->template get<cloud::settings::CacheT>();
      store_sizes(sizes);
      apply_settings(cache);
      const std::weak_ptr<cache_wrapper> weak = this->weak_from_this();
      settings_->template subscribe<size_table>(
          [weak] {
            if (auto self = weak.lock()) self->update_local_settings();
          },
          name);
      settings_->template subscribe<cloud::settings::CacheT>(
          [weak] {
            if (auto self = weak.lock()) self->apply_settings(self->settings_->template get<cloud::settings::CacheT>());
          },
          name);
    });
  }

  // Takes over the expiry period (restarting the expiry task when it changed), the enabled
  // result types and the lifetime. A missing types table throws std::invalid_argument
  // "url cache types pointer is null" (or "detect cache types ...") after the period is
  // taken over, leaving the types and the lifetime as they were.
  void apply_settings(const cloud::settings::CacheT& table) {
    boost::unique_lock<boost::shared_mutex> lock(mutex_);
    const auto period = utils::seconds_to_nanoseconds(table.check_expiry_task_period_s);
    bool start = true;
    if (expiration_task_ != nullptr) {
      if (period == expiration_period_) {
        start = false;
      } else {
        expiration_period_ = period;
        expiration_task_->expire();
      }
    } else {
      expiration_period_ = period;
    }
    if (start) start_expiration_task(period);

    if constexpr (is_url) {
      const auto& types = *utils::check_null(table.enabled_url_types.get(), "url cache types");
      namespace c = cloud_url_category;
      enabled_types_[c::unknown] = types.unknown;
      enabled_types_[c::malware] = types.malware;
      enabled_types_[c::social_eng] = types.social_eng;
      enabled_types_[c::porno] = types.porno;
      enabled_types_[c::violence] = types.violence;
      enabled_types_[c::weapon] = types.weapon;
      enabled_types_[c::gamble] = types.gamble;
      enabled_types_[c::drugs] = types.drugs;
      enabled_types_[c::obscenity] = types.obscenity;
      enabled_types_[c::chats] = types.chats;
      enabled_types_[c::terrorism] = types.terrorism;
      enabled_types_[c::e_mail] = types.e_mail;
      enabled_types_[c::social_network] = types.social_network;
      enabled_types_[c::piracy] = types.piracy;
      enabled_types_[c::online_games] = types.online_games;
      enabled_types_[c::anonymizers] = types.anonymizers;
      enabled_types_[c::miners] = types.miners;
      enabled_types_[c::headhunters] = types.headhunters;
      enabled_types_[c::homework] = types.homework;
      lifetime_ = utils::seconds_to_nanoseconds(table.url_cache_expiry_period_s);
    } else {
      const auto& types = *utils::check_null(table.enabled_detects_types.get(), "detect cache types");
      enabled_types_[virus_type::clean] = types.clean;
      enabled_types_[virus_type::known_virus_program] = types.known_virus_program;
      enabled_types_[virus_type::virus_modification_program] = types.virus_modification_program;
      enabled_types_[virus_type::unknown_virus_program] = types.unknown_virus_program;
      enabled_types_[virus_type::adware_program] = types.adware_program;
      enabled_types_[virus_type::dialer_program] = types.dialer_program;
      enabled_types_[virus_type::joke_program] = types.joke_program;
      enabled_types_[virus_type::riskware_program] = types.riskware_program;
      enabled_types_[virus_type::hacktool_program] = types.hacktool_program;
      enabled_types_[virus_type::undefined] = false;
      lifetime_ = utils::seconds_to_nanoseconds(table.detects_cache_expiry_period_s);
    }
    QVLOG(logger_, qvlog::levels::dbg) << "new cache result types settings applied";
  }

  // Posts the repeating expiry task; a period of 0 is refused by the pool and leaves the
  // cache without one. Caller holds mutex_ exclusively.
  void start_expiration_task(std::chrono::nanoseconds period) {
    const std::weak_ptr<cache_wrapper> weak = this->weak_from_this();
    expiration_task_ = pool_.post_timer_task(
        [weak] {
          auto self = weak.lock();
          if (self == nullptr) throw std::runtime_error("cache is already deleted");
          self->remove_expired();
        },
        std::string(name) + "_remove_expired", period, true);
  }

  // The cached verdict, or nothing. Counts one access, and a hit when it returns a value.
  // URL cache: `args` is the parsed URL. A verdict stored for another URL with the same key
  // (its digest differs) is a miss; it stays until the answer for this URL replaces it. The
  // URL's part hashes are checked against the recorded changes; a verdict older than such a
  // change is removed here and not returned.
  template <typename... Args>
  std::optional<Value> find(const std::string& key, const Args&... args) {
    if constexpr (is_url) {
      static_assert(sizeof...(Args) == 1, "the URL cache looks a key up with its parsed URL");
      const url_tools::parsed_uri& uri = std::get<0>(std::tie(args...));
      touch_token token;
      const auto item = results().get_item(key, token);
      if (!item || item->digest != url_tools::digest_url(uri)) {
        metric_->inc_access();
        return std::nullopt;
      }
      if (!modified().empty()) {
        const bool changed_since = modified().any_item(
            url_tools::get_all_parts_hashes(uri),
            [&](const modified_url_info& change) { return change.modified_time > item->result_time; });
        if (changed_since) {
          results().remove_item(key);
          metric_->inc_access();
          return std::nullopt;
        }
      }
      metric_->inc_access();
      found(key, token);
      return item->result;
    } else {
      static_assert(sizeof...(Args) == 0, "the detect cache looks a hash up alone");
      touch_token token;
      auto item = results().get_item(key, token);
      metric_->inc_access();
      if (!item) return std::nullopt;
      found(key, token);
      return item;
    }
  }

  // Decides whether the verdict is kept, inserts it (on the caller's thread), then posts
  // "shrink_to_size" when the store held more than max_size_. `sent`: when the query that
  // answered the verdict was sent. The URL cache also keeps the digest of the URL
  // (url_tools::digest_url) with the verdict.
  void add(const std::string& key, const Value& value, clock::time_point sent = clock::now()) requires(!is_url) {
    add_entry(key, value, 0, sent);
  }
  void add(const std::string& key, url_tools::url_digest digest, const Value& value,
           clock::time_point sent = clock::now()) requires(is_url) {
    add_entry(key, value, digest, sent);
  }

  // Re-reads the size limits and enforces them at once.
  void update_local_settings() {
    const size_table sizes = settings_->template get<size_table>();
    store_sizes(sizes);
    if constexpr (is_url) {
      const std::size_t modified_count = modified().get_size();
      if (modified_count >= sizes.max_modified_urls) {
        QVLOG(logger_, qvlog::levels::dbg) << "too many modified urls: " << modified_count << "max size is "
                                           << sizes.max_modified_urls << ", full cache clean is needed";
        post_full_clean("clear cache");
        return;
      }
    }
    const std::size_t count = results().get_size();
    if (count > sizes.max_size) {
      QVLOG(logger_, qvlog::levels::dbg) << "cache will be shrinked from " << count << " to " << sizes.target_size;
      post_shrink(sizes.target_size, false);
    }
  }

  void clear() {
    QVLOG(logger_, qvlog::levels::dbg) << "cache clear was called";
    post_full_clean("clear");
  }

  // Applies the service's difference answer. The key list is moved into the task when
  // "invalidate_cache" or "remove_items" is posted, and left with the caller otherwise.
  void invalidate_cache(cache_invalidation_info& info) {
    if (info.full_clean_needed) {
      QVLOG(logger_, qvlog::levels::dbg) << "full cache clean is needed";
      mark_invalidated();
      pool_.post_async_task(
          [weak = this->weak_from_this(), keys = std::move(info.changed_hashes)] { lock_or_throw(weak)->full_clean(); },
          "invalidate_cache");
      info.changed_hashes.clear();
      last_invalidation_time_.store(info.last_update_time);
      return;
    }
    std::uint64_t seen = last_invalidation_time_.load();
    if (seen == info.last_update_time) {
      QVLOG(logger_, qvlog::levels::dbg) << "last invalidation time was not changed, cache is up to date";
      return;
    }
    while (seen < info.last_update_time &&
           !last_invalidation_time_.compare_exchange_weak(seen, info.last_update_time)) {
    }
    if (info.changed_hashes.empty()) {
      QVLOG(logger_, qvlog::levels::dbg) << "no hashes to remove, cache is up to date";
      return;
    }
    if constexpr (is_url) {
      const auto self = lock_or_throw(this->weak_from_this());
      std::uint64_t max_modified = 0;
      {
        boost::shared_lock<boost::shared_mutex> lock(mutex_);
        max_modified = max_modified_urls_;
      }
      const std::size_t count = modified().get_size();
      if (count >= max_modified) {
        QVLOG(logger_, qvlog::levels::dbg) << "too many modified urls: " << count << ", full cache clean is needed";
        post_full_clean("full cache clean");
        return;
      }
    }
    if constexpr (!is_url) mark_invalidated();
    post_remove_items(std::move(info.changed_hashes));
    info.changed_hashes.clear();
  }

  // For the cache objects: the metric, the service's last update time taken over, the
  // number of results (not the recorded changes).
  const std::shared_ptr<cache_metric>& metric() const { return metric_; }
  std::atomic<std::uint64_t>& last_invalidation_time() { return last_invalidation_time_; }
  std::size_t size() const { return results().get_size(); }
  Storage& storage() { return *storage_; }

 private:
  static std::shared_ptr<cache_wrapper> lock_or_throw(const std::weak_ptr<cache_wrapper>& weak) {
    auto self = weak.lock();
    if (self == nullptr) throw std::runtime_error("cache is already deleted");
    return self;
  }

  auto& results() const {
    if constexpr (is_url) {
      return *storage_->results_;
    } else {
      return *storage_;
    }
  }
  // A template, so that the detect cache's explicit instantiation does not build it.
  template <typename S = Storage>
  auto& modified() const {
    return *static_cast<S&>(*storage_).modified_;
  }

  void store_sizes(const size_table& sizes) {
    boost::unique_lock<boost::shared_mutex> lock(mutex_);
    max_size_ = sizes.max_size;
    target_size_ = sizes.target_size;
    if constexpr (is_url) max_modified_urls_ = sizes.max_modified_urls;
    QVLOG(logger_, qvlog::levels::dbg) << "new cache settings applied";
  }

  // The body of add; `digest` is the URL's digest (URL cache; 0 and unused for detects).
  void add_entry(const std::string& key, const Value& value, url_tools::url_digest digest, clock::time_point sent) {
    // Inserted on the caller's thread: one insertion under the store's locks costs far less
    // than the wake-up of a pool thread that a task would. mutex_ is held shared throughout,
    // so that a clear stamped after the check of `sent` comes after the insertion.
    boost::shared_lock<boost::shared_mutex> lock(mutex_);
    if (!is_cached(value)) {
      QVLOG(logger_, qvlog::levels::dbg) << "key " << key
                                         << " will not be cached because caching is disabled for this type of result";
      return;
    }
    const std::size_t count = results().get_size();
    const bool shrink = count > max_size_;
    if (shrink) {
      QVLOG(logger_, qvlog::levels::dbg) << "cache will be shrinked from " << count << " to " << target_size_;
    }
    QVLOG(logger_, qvlog::levels::dbg) << "adding key " << key << " to cache";
    if (sent <= invalidated_at_) {
      QVLOG(logger_, qvlog::levels::dbg)
          << "key " << key << " will not be cached because its query was sent before the cache was invalidated";
    } else if constexpr (is_url) {
      results().add_item(key, check_url_info{sent, value, digest});
    } else {
      (void)digest;
      results().add_item(key, value);
    }
    // Posted after the insertion, so the shrink always finds the new item among the most
    // recent ones.
    if (shrink) post_shrink(target_size_, true);
  }

  // Caller holds mutex_.
  bool is_cached(const Value& value) const {
    if constexpr (is_url) {
      bool matched = false;
      for (const auto& [category, enabled] : enabled_types_) {
        if (!value.has_category(category)) continue;
        if (!enabled) return false;
        matched = true;
      }
      return matched;
    } else {
      const auto entry = enabled_types_.find(value.verdict);
      return entry != enabled_types_.end() && entry->second;
    }
  }

  // The hit's log line and its touch, coalesced with other hits' (pending-touches.h).
  void found(const std::string& key, const touch_token& token) {
    QVLOG(logger_, qvlog::levels::dbg) << "key " << key << " was found in cache";
    metric_->inc_hit();
    switch (touches_.add(key, token)) {
      case pending_touches<touch>::recorded::waiting:
        return;
      case pending_touches<touch>::recorded::post:
        // One task per touch_delay at most, whatever the rate of hits: posting costs a
        // wake-up of a pool thread, several times the look-up itself.
        pool_.post_timer_task([weak = this->weak_from_this()] { lock_or_throw(weak)->apply_touches(); },
                              "update_last_access_time", touch_delay, false);
        return;
      case pending_touches<touch>::recorded::take_now:
        apply_touches();
        return;
    }
  }

  // Takes the waiting touches and applies them; touches taken earlier are applied first, so
  // the recency order follows the hits.
  void apply_touches() {
    std::lock_guard lock(touches_mutex_);
    touches_.take([this](const std::vector<touch>& touches) { results().update_last_access_time(touches); });
  }

  // Posted by add (a gone cache fails the task) or by update_local_settings (it ends quietly).
  void post_shrink(std::uint64_t target, bool fail_when_gone) {
    pool_.post_async_task(
        [weak = this->weak_from_this(), target, fail_when_gone] {
          auto self = weak.lock();
          if (self == nullptr) {
            if (fail_when_gone) throw std::runtime_error("cache is already deleted");
            return;
          }
          self->results().shrink_to_size(static_cast<std::size_t>(std::min<std::uint64_t>(target, SIZE_MAX)));
        },
        "shrink_to_size");
  }

  // From now on no verdict of a query sent earlier is kept. Called before the task that
  // forgets verdicts is posted.
  void mark_invalidated() {
    boost::unique_lock<boost::shared_mutex> lock(mutex_);
    invalidated_at_ = clock::now();
  }

  void post_full_clean(const char* task_name) {
    mark_invalidated();
    pool_.post_async_task([weak = this->weak_from_this()] { lock_or_throw(weak)->full_clean(); }, task_name);
  }

  void full_clean() {
    results().clear();
    if constexpr (is_url) modified().clear();
  }

  // A gone cache ends the task quietly.
  void post_remove_items(std::vector<std::string>&& keys) {
    pool_.post_async_task(
        [weak = this->weak_from_this(), keys = std::move(keys)] {
          auto self = weak.lock();
          if (self == nullptr) return;
          if constexpr (is_url) {
            for (const auto& key : keys) {
              if (self->results().get_item(key)) self->results().remove_item(key);
              const auto modified_time = clock::now();
              self->modified().add_item(key, modified_url_info{modified_time});
            }
          } else {
            self->results().remove_items(keys);
          }
        },
        "remove_items");
  }

  // The body of the expiry task.
  void remove_expired() {
    boost::shared_lock<boost::shared_mutex> lock(mutex_);
    try {
      const auto threshold =
          utils::saturating_add(clock::now(), std::chrono::duration_cast<clock::duration>(-lifetime_));
      std::size_t removed = results().remove_expired(threshold);
      if constexpr (is_url) removed += modified().remove_expired(threshold);
      if (removed > 0) {
        QVLOG(logger_, qvlog::levels::dbg) << removed << " expired items were removed from cache";
      } else {
        QVLOG(logger_, qvlog::levels::dbg) << "no expired items were removed from cache";
      }
    } catch (const std::exception& e) {
      QVLOG(logger_, qvlog::levels::err) << "error in cache expiration timer: " << e.what();
    } catch (...) {
      QVLOG(logger_, qvlog::levels::err) << "unknown error in cache expiration timer";
    }
  }

  // How long the touches of hits gather before one task applies them all.
  static constexpr std::chrono::milliseconds touch_delay{10};

  const qvlog::sublogger& logger_;
  Pool& pool_;
  std::shared_ptr<settings> settings_;
  std::once_flag run_flag_;
  mutable boost::shared_mutex mutex_;
  std::uint64_t max_size_ = 0;
  std::uint64_t target_size_ = 0;
  std::uint64_t max_modified_urls_ = 0;  // URL cache only
  std::chrono::nanoseconds lifetime_{0};
  std::chrono::nanoseconds expiration_period_{0};
  std::unordered_map<type_key, bool> enabled_types_;
  const std::shared_ptr<cache_metric> metric_;
  const std::unique_ptr<Storage> storage_;
  std::atomic<std::uint64_t> last_invalidation_time_{0};
  std::shared_ptr<timer_task> expiration_task_;
  clock::time_point invalidated_at_ = clock::time_point::min();
  std::mutex touches_mutex_;  // held while touches are taken and applied: before any store lock
  pending_touches<touch> touches_;
};

}  // namespace cloud::velkit
