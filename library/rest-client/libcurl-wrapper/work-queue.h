// The bounded, blocking queue between the REST client's senders and a requester's worker
// thread. Senders wait for room at most their own time-out, the worker for an item at most
// the time it is given; once stopped, the queue takes nothing in and gives nothing out.
// Every operation may be called from any thread; `mutex_` guards the deque and every wait.
// While items come back to back, a waiting `pop` looks for an item for a moment before it
// sleeps (see `spin_before_sleep`); at any slower pace it sleeps at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/durations.h"

namespace cloud::velkit {

template <typename T>
class work_queue {
 public:
  work_queue() = default;
  work_queue(const work_queue&) = delete;
  work_queue& operator=(const work_queue&) = delete;
  // Stops the queue; the items still queued are destroyed with it.
  ~work_queue() { stop(); }

  // Appends the item, waiting at most `wait` for room while the queue is full; true when it
  // was queued. Throws std::runtime_error "queue at limit after timeout" when no room came.
  // A stopped queue leaves the item with the caller (false). Either way an item not queued
  // is not moved from.
  bool push(T&& item, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (queue_.size() >= limit_.load()) {
      const auto deadline = deadline_after(wait);
      if (!not_full_.wait_until(lock, deadline, [this] { return stop_.load() || queue_.size() < limit_.load(); }))
        throw std::runtime_error("queue at limit after timeout");
    }
    if (stop_.load()) return false;
    queue_.push_back(std::move(item));
    last_push_ = std::chrono::steady_clock::now();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    not_empty_.notify_one();
    return true;
  }

  // Puts an item just taken back at the front, ahead of every other; no limit applies. A
  // stopped queue leaves the item with the caller (false).
  bool push_front(T&& item) {
    std::lock_guard lock(mutex_);
    if (stop_.load()) return false;
    queue_.push_front(std::move(item));
    queued_.store(queue_.size(), std::memory_order_relaxed);
    not_empty_.notify_one();
    return true;
  }

  // How long a waiting `pop` keeps looking for an item, yielding its processor, before it
  // sleeps. Waking a sleeping taker costs the pusher a system call and the taker tens of
  // microseconds of scheduling on a busy machine, which a lone sender pays on every item.
  // The spin pays only while items come back to back: `pop` spins only when the item its
  // previous wait took arrived within this time of the wait's start. At a slower pace a
  // spin would burn up to this much processor time per item for nothing, so it sleeps at once.
  static constexpr std::chrono::microseconds spin_before_sleep{100};

  // Takes the oldest item, waiting at most `wait` for one; false when stopped or none came.
  bool pop(T& item, std::chrono::nanoseconds wait) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = deadline_after(wait);
    if (spin_.load(std::memory_order_relaxed)) spin_until(std::min(deadline, start + spin_before_sleep));
    std::unique_lock lock(mutex_);
    not_empty_.wait_until(lock, deadline, [this] { return stop_.load() || !queue_.empty(); });
    if (!take_locked(item)) return false;
    // An item already queued at the start counts as back to back.
    spin_.store(last_push_ - start < spin_before_sleep, std::memory_order_relaxed);
    return true;
  }

  // Whether the next waiting `pop` spins before it sleeps.
  bool spins() const { return spin_.load(std::memory_order_relaxed); }

  bool try_pop(T& item) {
    std::lock_guard lock(mutex_);
    return take_locked(item);
  }

  // Takes every item still queued, also once stopped: whoever stops the queue answers them.
  std::deque<T> take_all() {
    std::deque<T> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(queue_);
      queued_.store(0, std::memory_order_relaxed);
    }
    not_full_.notify_all();
    return all;
  }

  void stop() {
    stop_.store(true);
    // Taking the mutex orders the flag before any waiter's next test of it, so no waiter
    // misses the wake-up.
    { std::lock_guard lock(mutex_); }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  // The most items the queue holds; items beyond it are dropped from the front.
  void set_limit(unsigned int limit) {
    limit_.store(limit);
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      while (queue_.size() > limit) {
        dropped.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      queued_.store(queue_.size(), std::memory_order_relaxed);
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  // A wait of any length, even one beyond the clock's range, gives a valid deadline.
  template <typename Rep, typename Period>
  static std::chrono::steady_clock::time_point deadline_after(std::chrono::duration<Rep, Period> wait) {
    using clock_duration = std::chrono::steady_clock::duration;
    return utils::saturating_add(std::chrono::steady_clock::now(),
                                 utils::saturating_duration_cast<clock_duration>(wait));
  }

  // Returns once an item is queued, the queue stops or `until` passes. Only a hint: the item
  // is taken under the mutex afterwards, and may be gone by then.
  void spin_until(std::chrono::steady_clock::time_point until) const {
    while (queued_.load(std::memory_order_relaxed) == 0 && !stop_.load(std::memory_order_relaxed) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  }

  bool take_locked(T& item) {
    if (stop_.load() || queue_.empty()) return false;
    item = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    not_full_.notify_one();
    return true;
  }

  mutable std::mutex mutex_;
  std::deque<T> queue_;  // guarded by mutex_
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned int> limit_{0};
  std::atomic<std::size_t> queued_{0};               // the deque's size, written under mutex_, read by spin_until
  std::chrono::steady_clock::time_point last_push_;  // guarded by mutex_: when the newest item came
  std::atomic<bool> spin_{true};                     // whether a waiting pop spins first
};

}  // namespace cloud::velkit
