// The adaptive time-out: classifies every tracked query (success within the time-out, slow,
// fail) when its tracking timer fires, and once per period turns what it counted into a
// verdict on the connection and a new time-out, written back in whole milliseconds into the
// local AdaptiveTimeoutT table (whose subscribers are notified while this object still
// holds its locks: they must not call back into apply_settings or process). Owned by a
// std::shared_ptr: tracking timers hold weak references. Every operation is thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "adaptive-timeout/normal-numerical.h"
#include "common/durations.h"
#include "qvlog/log.h"
#include "settings/settings.h"
#include "task-pool/async-task-iface.h"
#include "task-pool/task-pool.h"

namespace cloud::velkit {

enum class request_status_enum : std::int32_t {
  success = 0,
  slow = 1,
  fail = 2,
};

enum class connection_state : std::int32_t {
  unknown = 0,
  dead = 1,
  slow = 2,
  good = 3,
};

namespace adaptive_timeout_detail {

// `value` as a signed 32-bit number, clamped to its range (not a number gives 0).
inline std::int32_t saturate_to_int32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

// Whole milliseconds, rounded up, of a time-out in microseconds.
inline std::int32_t to_settings_ms(std::chrono::microseconds timeout) {
  return saturate_to_int32(std::ceil(static_cast<double>(timeout.count()) / 1000.0));
}

}  // namespace adaptive_timeout_detail

template <typename Pool>
class adaptive_timeout : public std::enable_shared_from_this<adaptive_timeout<Pool>> {
 public:
  adaptive_timeout(const qvlog::sublogger& logger, std::shared_ptr<settings> settings, Pool& pool)
      : logger_(logger), model_(0.95), settings_(utils::check_null(std::move(settings), "settings")), pool_(pool) {
    apply_settings();
    // The hub keeps the callback for ever, and no owning reference exists yet inside the
    // constructor: the callback reaches this object through a guard that the destructor
    // clears, so a notification never runs into a destroyed object.
    settings_->template subscribe<cloud::settings::AdaptiveTimeoutParamsT>(
        [guard = std::weak_ptr<subscription_guard>(guard_)]() {
          const auto held = guard.lock();
          if (!held) return;
          std::lock_guard<std::mutex> lock(held->mutex);
          if (held->self != nullptr) held->self->apply_settings();
        },
        "adaptive_timeout");
  }
  ~adaptive_timeout() {
    std::lock_guard<std::mutex> lock(guard_->mutex);
    guard_->self = nullptr;
  }
  adaptive_timeout(const adaptive_timeout&) = delete;
  adaptive_timeout& operator=(const adaptive_timeout&) = delete;

  // Reloads the parameters and the stored time-out; a stored time-out above the maximum is
  // clamped and written back. The period starts afresh: the round trips collected so far
  // are dropped, and the counters with them, so that a decision never weighs counted
  // queries whose round trips it no longer has.
  void apply_settings() {
    std::unique_lock<std::mutex> stat_lock(stat_mutex_, std::defer_lock);
    std::unique_lock<std::mutex> settings_lock(settings_mutex_, std::defer_lock);
    std::lock(stat_lock, settings_lock);
    params_ = settings_->template get<cloud::settings::AdaptiveTimeoutParamsT>();
    const auto stored = settings_->template get<cloud::settings::AdaptiveTimeoutT>();
    auto timeout = std::chrono::microseconds(static_cast<std::int64_t>(stored.timeout_ms) * 1000);
    const auto maximum = max_timeout();
    if (maximum < timeout) {
      timeout = maximum;
      timeout_.store(timeout);
      write_back(timeout);
    } else {
      timeout_.store(timeout);
    }
    model_.reinit_constants(params_.target_success_rate);
    reset_counters();
    QVLOG(logger_, qvlog::levels::dbg) << "adaptive timeout settings applied";
  }

  // Classifies the query of `task` once `delay` has passed, on the pool: a success when it
  // is done by then within the current time-out, slow when done beyond it, a failure when
  // not done. One timer task ("start_track_rtt_task") serves every query tracked meanwhile:
  // it fires when the earliest is due, and again no sooner than `sweep_gap` later, and
  // classifies each query due by then, so that a query costs no wake-up of its own. Returns
  // the timer that will look at this query; it may be dropped.
  std::shared_ptr<timer_task> start_track_rtt_task(const std::string& name, std::shared_ptr<async_task_iface> task,
                                                   std::chrono::nanoseconds delay) {
    const auto due = utils::saturating_add(clock::now(), utils::saturating_duration_cast<clock::duration>(delay));
    std::lock_guard<std::mutex> lock(track_mutex_);
    tracked_.push_back(tracked_query{due, name, std::move(task)});
    std::push_heap(tracked_.begin(), tracked_.end(), later_first);
    if (sweep_ && sweep_due_ <= due) return sweep_;
    return arm_sweep(due, delay);
  }

  // The shortest time between two looks of the tracking timer while queries keep coming.
  static constexpr std::chrono::milliseconds sweep_gap{100};

  void push_rtt(const std::string& name, request_status_enum status, std::chrono::nanoseconds rtt) {
    std::lock_guard<std::mutex> lock(stat_mutex_);
    ++total_;
    const auto t = timeout_.load().count() / 1000;
    const auto r = rtt.count() / 1000000;
    switch (status) {
      case request_status_enum::success:
        QVLOG(logger_, qvlog::levels::dbg)
            << name << " do not exceeded adaptive timeout of " << t << " with rtt = " << r;
        ++success_;
        break;
      case request_status_enum::slow:
        QVLOG(logger_, qvlog::levels::dbg) << name << " do exceeded adaptive timeout of " << t << " with rtt = " << r;
        ++slow_;
        break;
      default:
        QVLOG(logger_, qvlog::levels::dbg) << name << " failed";
        ++fail_;
        return;
    }
    model_.statistics_.push(rtt.count() / 1000);
  }

  // The periodic decision; returns a connection_state as an integer.
  int process() {
    std::unique_lock<std::mutex> stat_lock(stat_mutex_, std::defer_lock);
    std::unique_lock<std::mutex> settings_lock(settings_mutex_, std::defer_lock);
    std::lock(stat_lock, settings_lock);

    const auto threads = settings_->template get<cloud::settings::TaskPoolT>().thread_count;
    // 64-bit product: no 32-bit wrap-around of a large representativity.
    const std::uint64_t threshold = static_cast<std::uint64_t>(params_.min_representativity) * threads;
    const std::uint64_t total = total_.load();
    const double rate = static_cast<double>(success_.load()) / static_cast<double>(total);
    QVLOG(logger_, qvlog::levels::dbg) << "adaptive_timeout process started, current_stat: \n"
                                       << "total = " << total << "\n"
                                       << "success = " << success_.load() << "\n"
                                       << "slow = " << slow_.load() << "\n"
                                       << "fail = " << fail_.load() << "\n"
                                       << "success_rate = " << rate << "\n"
                                       << "mean = " << model_.statistics_.mean() << "\n"
                                       << "std = " << model_.statistics_.standart_deviation() << "\n"
                                       << "current adaptive timeout = " << timeout_.load().count() << "us";

    connection_state verdict;
    auto timeout = timeout_.load();
    const auto maximum = max_timeout();
    if (total < threshold) {
      QVLOG(logger_, qvlog::levels::dbg)
          << "adaptive timeout representativity is low, assume connection status unknown";
      verdict = connection_state::unknown;
    } else if (!(rate >= params_.min_success_rate)) {
      QVLOG(logger_, qvlog::levels::wrn) << "success rate is lower than " << params_.min_success_rate
                                         << ", assume connection status dead";
      verdict = connection_state::dead;
      timeout = maximum;
    } else if (model_.statistics_.num_data_values() == 0) {
      // Nothing succeeded, and no success rate is required: no round trip to compute a
      // time-out from.
      QVLOG(logger_, qvlog::levels::dbg)
          << "no successful query to compute adaptive timeout from, assume connection status slow";
      verdict = connection_state::slow;
      timeout = maximum;
    } else {
      const std::int64_t g = adaptive_timeout_detail::saturate_to_int32(model_.compute_new_delta_time() + 1.0);
      if (maximum.count() >= g) {
        verdict = connection_state::good;
        timeout = std::chrono::microseconds(g);
      } else {
        verdict = connection_state::slow;
        timeout = maximum;
      }
    }
    timeout_.store(timeout);
    if (verdict != connection_state::unknown) {
      reset_counters();
      model_.statistics_.clear();
    }
    write_back(timeout);
    return static_cast<int>(verdict);
  }

  // The current time-out.
  std::chrono::microseconds timeout() const { return timeout_.load(); }

 private:
  struct subscription_guard {
    explicit subscription_guard(adaptive_timeout* owner) : self(owner) {}
    std::mutex mutex;  // held while a settings notification runs apply_settings
    adaptive_timeout* self;
  };

  using clock = std::chrono::steady_clock;

  struct tracked_query {
    clock::time_point due;
    std::string name;
    std::shared_ptr<async_task_iface> task;
  };
  static bool later_first(const tracked_query& a, const tracked_query& b) { return a.due > b.due; }

  // Posts the tracking timer for `due`, `delay` from now; an earlier one still pending stays
  // but no longer posts a next one. With track_mutex_ held.
  std::shared_ptr<timer_task> arm_sweep(clock::time_point due, std::chrono::nanoseconds delay) {
    const std::uint64_t generation = ++sweep_generation_;
    sweep_due_ = due;
    sweep_ = pool_.post_timer_task(
        [weak = this->weak_from_this(), generation] {
          auto self = weak.lock();
          if (!self) throw std::runtime_error("adaptive_timeout is already deleted");
          self->sweep(generation);
        },
        "start_track_rtt_task", delay, false);
    return sweep_;
  }

  // One look of the tracking timer: classifies the queries due by now (outside the lock),
  // and the latest timer posts the next for the earliest query left.
  void sweep(std::uint64_t generation) {
    std::vector<tracked_query> due;
    {
      std::lock_guard<std::mutex> lock(track_mutex_);
      const auto now = clock::now();
      while (!tracked_.empty() && tracked_.front().due <= now) {
        std::pop_heap(tracked_.begin(), tracked_.end(), later_first);
        due.push_back(std::move(tracked_.back()));
        tracked_.pop_back();
      }
      if (generation == sweep_generation_) {
        sweep_.reset();
        if (!tracked_.empty()) {
          const auto next = std::max(tracked_.front().due, now + sweep_gap);
          arm_sweep(next, next - now);
        }
      }
    }
    for (const auto& query : due) {
      if (query.task->done()) {
        const auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(query.task->duration());
        const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout_.load());
        push_rtt(query.name, rtt <= limit ? request_status_enum::success : request_status_enum::slow, rtt);
      } else {
        push_rtt(query.name, request_status_enum::fail, std::chrono::nanoseconds(0));
      }
    }
  }

  // max_timeout_ms in microseconds, computed in 64 bits.
  std::chrono::microseconds max_timeout() const {
    return std::chrono::microseconds(static_cast<std::int64_t>(params_.max_timeout_ms) * 1000);
  }

  // Caller holds the statistics lock.
  void reset_counters() {
    total_ = 0;
    success_ = 0;
    slow_ = 0;
    fail_ = 0;
  }

  void write_back(std::chrono::microseconds timeout) {
    const auto ms = adaptive_timeout_detail::to_settings_ms(timeout);
    settings_->template modify<cloud::settings::AdaptiveTimeoutT>(
        [ms](cloud::settings::AdaptiveTimeoutT& table) { table.timeout_ms = ms; });
  }

  const qvlog::sublogger& logger_;
  std::atomic<std::uint64_t> success_{0};
  std::atomic<std::uint64_t> slow_{0};
  std::atomic<std::uint64_t> fail_{0};
  std::atomic<std::uint64_t> total_{0};
  std::mutex stat_mutex_;  // guards model_ and the counting of the counters
  normal_numerical model_;
  std::shared_ptr<settings> settings_;
  std::mutex settings_mutex_;  // guards params_ (apply_settings and process hold both locks)
  cloud::settings::AdaptiveTimeoutParamsT params_;
  std::atomic<std::chrono::microseconds> timeout_{std::chrono::microseconds(0)};
  Pool& pool_;
  std::mutex track_mutex_;              // guards the four members below
  std::vector<tracked_query> tracked_;  // a heap, the earliest due first
  std::shared_ptr<timer_task> sweep_;   // the latest tracking timer, until it fires
  clock::time_point sweep_due_{};
  std::uint64_t sweep_generation_ = 0;
  const std::shared_ptr<subscription_guard> guard_ = std::make_shared<subscription_guard>(this);
};

}  // namespace cloud::velkit
