// The checker core of one kind of check (URL or file hash): it refuses while checks are
// switched off, answers from the result cache while caching is switched on, otherwise or on
// a miss asks the service through the request sender, caches a fresh answer, and also
// caches an answer that arrives after the sender stopped waiting for it. An answer is cached
// as old as its query: with the time the query was sent. It owns the cache's
// diff checker and switches it with its two flags: turning either flag off stops the poll
// and empties the cache, turning either flag on starts the poll if it is stopped.
//
// Always owned by a std::shared_ptr (the late-reply callback holds a weak reference).
// `check` runs on the callers' threads, many at once, without a lock of its own: the flags
// are atomics, the cache and the sender synchronise themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "checker/cache-diff-checker.h"
#include "checker/checker-traits.h"
#include "common/exceptions.h"
#include "common/utils.h"
#include "connector/request-sender-iface.h"
#include "qvlog/log.h"
#include "rest-client/query/request-data.h"
#include "settings/settings.h"
#include "task-pool/task-pool.h"
#include "url-parser/parsed-uri.h"
#include "url-tools/thread-reused.h"
#include "url-tools/url-hash.h"

namespace cloud::velkit {

template <typename CacheIface, typename DiffChecker>
class checker_impl : public std::enable_shared_from_this<checker_impl<CacheIface, DiffChecker>> {
  using traits = checker_traits<CacheIface>;
  static constexpr bool is_url = traits::type == check_type::url;

 public:
  using value_type = typename traits::value_type;
  using response_type = typename traits::response_type;
  using clock = std::chrono::steady_clock;

  // Checks on, caching off, the diff poll off. Null arguments throw std::invalid_argument.
  checker_impl(const qvlog::sublogger& logger, std::shared_ptr<request_sender_iface> sender,
               std::shared_ptr<CacheIface> cache, std::shared_ptr<settings> settings, task_pool& pool)
      : logger_(logger),
        sender_(sender),
        cache_(cache),
        cache_diff_checker_(
            std::make_shared<DiffChecker>(logger, std::move(sender), std::move(cache), pool, std::move(settings))) {
    utils::check_null(sender_, "checker_impl::sender_");
    utils::check_null(cache_, "checker_impl::cache_");
    utils::check_null(cache_diff_checker_, "checker_impl::cache_diff_checker_");
  }
  checker_impl(const checker_impl&) = delete;
  checker_impl& operator=(const checker_impl&) = delete;

  // URL core: check(parsed URL, addresses (moved into the request), metadata).
  // Detect core: check(hash).
  // Throws disabled_error "<name> check is disabled" while checks are off (not logged);
  // every other failure is logged at debug level and rethrown unchanged.
  template <typename... Args>
  value_type check(Args&&... args) {
    if (!check_enabled_.load()) throw disabled_error(std::string(traits::name) + " check");
    // The age of the answer, taken before the cache flag is read: a switch-off that this
    // check does not see clears the cache after this time, and the answer is not kept.
    const auto sent = clock::now();
    try {
      if (cache_enabled_.load()) return cached_check(sent, std::forward<Args>(args)...);
      return direct_check(std::forward<Args>(args)...);
    } catch (const std::exception& e) {
      QVLOG(logger_, qvlog::levels::dbg) << "failed to check " << traits::name << " because of " << e.what();
      throw;
    } catch (...) {
      QVLOG(logger_, qvlog::levels::dbg) << "failed to check " << traits::name << " because of unknown error";
      throw;
    }
  }

  // The verdict the cache holds for the check (the same arguments as check), nothing while
  // checks or caching are off. Never asks the service, logs nothing.
  template <typename... Args>
  std::optional<value_type> cached(const Args&... args) {
    if (!check_enabled_.load() || !cache_enabled_.load()) return std::nullopt;
    key_storage storage{};
    return find(key_of(storage, args...), args...);
  }

  // Sets `flag` (check_enabled_ or cache_enabled_) to `on`; a real change switches the diff
  // poll on, or switches it off and empties the cache.
  void enable_setting(std::atomic<bool>& flag, bool on) {
    bool current = flag.load();
    do {
      if (current == on) return;
    } while (!flag.compare_exchange_weak(current, on));
    if (on) {
      cache_diff_checker_->switch_on();
      return;
    }
    cache_diff_checker_->switch_off();
    QVLOG(logger_, qvlog::levels::dbg) << "clear " << traits::name << " cache due to disabled settings";
    cache_->clear();
  }

  std::atomic<bool>& check_enabled() { return check_enabled_; }
  std::atomic<bool>& cache_enabled() { return cache_enabled_; }
  const std::shared_ptr<DiffChecker>& diff_checker() const { return cache_diff_checker_; }

 private:
  // The cache key of a check: a URL's is written into `storage`, a thread's text reused
  // from check to check; a hash is its own key.
  struct keep_key {
    void operator()(std::string&) const noexcept {}
  };
  using key_storage = std::conditional_t<is_url, url_tools::thread_reused<std::string, keep_key>, std::nullptr_t>;
  static const std::string& key_of(key_storage& storage, const url_tools::parsed_uri& uri,
                                   const std::vector<std::string>&, const std::string&) {
    url_tools::hash_url(uri, *storage);
    return *storage;
  }
  static const std::string& key_of(key_storage&, const std::string& hash) { return hash; }

  // What the cache keeps beside a verdict to verify a later hit: the URL's digest; nothing
  // for a hash, which is its own key.
  struct no_digest {};
  static url_tools::url_digest digest_of(const url_tools::parsed_uri& uri, const std::vector<std::string>&,
                                         const std::string&) {
    return url_tools::digest_url(uri);
  }
  static no_digest digest_of(const std::string&) { return {}; }
  void add(const std::string& key, url_tools::url_digest digest, const value_type& value, clock::time_point sent) {
    cache_->add(key, digest, value, sent);
  }
  void add(const std::string& key, no_digest, const value_type& value, clock::time_point sent) {
    cache_->add(key, value, sent);
  }

  std::optional<value_type> find(const std::string& key, const url_tools::parsed_uri& uri,
                                 const std::vector<std::string>&, const std::string&) {
    return cache_->find(key, uri);
  }
  std::optional<value_type> find(const std::string& key, const std::string&) { return cache_->find(key); }

  std::optional<response_type> send(std::function<void(const response_type&)> callback,
                                    const url_tools::parsed_uri& uri, std::vector<std::string>&& addresses,
                                    const std::string& metadata) {
    return sender_->send(check_url_request_data(uri.uri(), std::move(addresses), metadata), std::move(callback));
  }
  std::optional<response_type> send(std::function<void(const response_type&)> callback, const std::string& hash) {
    return sender_->send(check_detect_request_data(hash), std::move(callback));
  }

  template <typename... Args>
  value_type cached_check(clock::time_point sent, Args&&... args) {
    key_storage storage{};
    const std::string& key = key_of(storage, args...);
    if (auto found = find(key, args...)) return std::move(*found);
    const auto digest = digest_of(args...);
    auto callback = [key, digest, sent, weak = this->weak_from_this()](const response_type& reply) {
      if (const auto self = weak.lock()) self->cache_delayed(key, digest, reply, sent);
    };
    const auto reply = send(std::move(callback), std::forward<Args>(args)...);
    if (!reply) throw velkit_error(std::string("empty response for check ") + traits::name + " request");
    value_type value = reply->result();
    add(key, digest, value, sent);
    return value;
  }

  template <typename... Args>
  value_type direct_check(Args&&... args) {
    const auto reply = send(std::function<void(const response_type&)>(), std::forward<Args>(args)...);
    if (!reply) throw velkit_error(std::string("empty response for check ") + traits::name + " request");
    return reply->result();
  }

  // A reply that came after the sender gave up waiting, to a query sent at `sent`. Dropped
  // while checks or caching are off; the cache drops it too when it was cleared after
  // `sent` (caching switched off and on again meanwhile), and the URL cache serves it only
  // while no change of the URL was reported after `sent`.
  template <typename Digest>
  void cache_delayed(const std::string& key, const Digest& digest, const response_type& reply, clock::time_point sent) {
    if (!check_enabled_.load() || !cache_enabled_.load()) return;
    QVLOG(logger_, qvlog::levels::dbg) << "try to cache delayed check " << traits::name << " response";
    add(key, digest, reply.result(), sent);
  }

  const qvlog::sublogger& logger_;
  std::atomic<bool> check_enabled_{true};
  std::atomic<bool> cache_enabled_{false};
  const std::shared_ptr<request_sender_iface> sender_;
  const std::shared_ptr<CacheIface> cache_;
  const std::shared_ptr<DiffChecker> cache_diff_checker_;
};

}  // namespace cloud::velkit
