// The periodic difference query of one result cache: while switched on, a repeating timer
// task asks the service every `check_diff_period_ms` (TimerT) which cached answers changed
// since the cache's last invalidation time ("checkDiff") and hands the answer to the cache,
// which empties itself or drops the changed entries. A poll over an empty cache sends
// nothing. The checker core owns one per cache and switches it on and off with its flags.
//
// Owned by a std::shared_ptr (the poll task holds a weak reference). Thread safety:
// `task_` is replaced or dropped only under `task_mutex_`, and never while `stopped_` is set
// (restart_task tests it again under the mutex), so no poll is posted after a switch-off.
// `stopped_` and `period_` are atomics. The TimerT callback reaches the object through an
// owner_link, so no settings change reaches a destroyed diff checker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "checker/checker-traits.h"
#include "checker/owner-link.h"
#include "common/utils.h"
#include "connector/request-sender-iface.h"
#include "qvlog/log.h"
#include "rest-client/query/request-data.h"
#include "settings/settings.h"
#include "task-pool/task-pool.h"

namespace cloud::velkit {

template <typename CacheIface, typename Pool>
class cache_diff_checker : public std::enable_shared_from_this<cache_diff_checker<CacheIface, Pool>> {
 public:
  static constexpr check_type type = checker_traits<CacheIface>::type;

  // Starts nothing: the poll runs once the checker core switches it on.
  cache_diff_checker(const qvlog::sublogger& logger, std::shared_ptr<request_sender_iface> sender,
                     std::shared_ptr<CacheIface> cache, Pool& pool, std::shared_ptr<settings> settings)
      : logger_(logger),
        pool_(pool),
        request_sender_(std::move(sender)),
        cache_(std::move(cache)),
        settings_(std::move(settings)),
        name_(check_diff_request_data::get_diff_type_name(type) + " cache diff checker") {
    utils::check_null(request_sender_, "cache_diff_checker::request_sender_");
    utils::check_null(cache_, "cache_diff_checker::cache_");
    utils::check_null(settings_, "cache_diff_checker::settings_");
    settings_->template subscribe<cloud::settings::TimerT>(
        link_.callback([](cache_diff_checker& self) { self.on_period_changed(); }), name_);
  }

  // No TimerT change reaches the object from here on; then the same as a switch-off.
  ~cache_diff_checker() {
    link_.detach();
    switch_off();
  }
  cache_diff_checker(const cache_diff_checker&) = delete;
  cache_diff_checker& operator=(const cache_diff_checker&) = delete;

  // When switched off: switches on and starts the poll with the current period. Returns
  // whether it was switched off.
  bool switch_on() {
    bool stopped = true;
    if (!stopped_.compare_exchange_strong(stopped, false)) return false;
    const std::uint64_t period = settings_->template get<cloud::settings::TimerT>().check_diff_period_ms;
    period_.store(period);
    restart_task(std::chrono::milliseconds(period));
    return true;
  }

  // Cancels and drops the poll task; no poll is posted until the next switch-on.
  void switch_off() {
    stopped_.store(true);
    std::lock_guard<std::mutex> lock(task_mutex_);
    if (task_) {
      task_->expire();
      task_.reset();
    }
  }

  // (Re)starts the repeating poll with `period`; the first run comes one period from now.
  // A period of 0 is refused by the pool and leaves no poll. Does nothing when switched off.
  void restart_task(std::chrono::milliseconds period) {
    std::lock_guard<std::mutex> lock(task_mutex_);
    if (stopped_.load()) return;
    if (task_) task_->expire();
    task_ = pool_.post_timer_task(
        [weak = this->weak_from_this()] {
          const auto self = weak.lock();
          if (!self) throw std::runtime_error("cache_diff_checker is already deleted");
          self->check_diff();
        },
        name_ + " check diff task", std::chrono::nanoseconds(period), true);
  }

  bool stopped() const { return stopped_.load(); }
  std::uint64_t period_ms() const { return period_.load(); }
  const std::string& name() const { return name_; }

  // One poll (the body of the task).
  void check_diff() {
    try {
      if (cache_->size() == 0) {
        QVLOG(logger_, qvlog::levels::dbg) << name_ << "cache is empty, skip check diff";
        return;
      }
      auto reply = request_sender_->send(check_diff_request_data(type, cache_->get_last_invalidation_time()));
      if (reply) {
        cache_->invalidate_cache(reply->info());
      } else {
        QVLOG(logger_, qvlog::levels::wrn) << "empty response for " << name_ << " request";
      }
    } catch (const std::exception& e) {
      QVLOG(logger_, qvlog::levels::err) << "failed to request diff because of: " << e.what();
    } catch (...) {
      QVLOG(logger_, qvlog::levels::err) << "failed to request diff because of: unknown error";
    }
  }

 private:
  // The TimerT callback: restarts the poll when check_diff_period_ms changed while running.
  void on_period_changed() {
    if (stopped_.load()) return;
    const std::uint64_t fresh = settings_->template get<cloud::settings::TimerT>().check_diff_period_ms;
    std::uint64_t current = period_.load();
    while (current != fresh) {
      if (period_.compare_exchange_weak(current, fresh)) {
        restart_task(std::chrono::milliseconds(fresh));
        return;
      }
    }
  }

  const qvlog::sublogger& logger_;
  Pool& pool_;
  const std::shared_ptr<request_sender_iface> request_sender_;
  const std::shared_ptr<CacheIface> cache_;
  const std::shared_ptr<settings> settings_;
  std::mutex task_mutex_;
  std::shared_ptr<timer_task> task_;  // guarded by task_mutex_
  const std::string name_;
  std::atomic<bool> stopped_{true};
  std::atomic<std::uint64_t> period_{0};
  owner_link<cache_diff_checker> link_{this};
};

}  // namespace cloud::velkit
