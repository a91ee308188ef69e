// Small synchronisation classes of the logging library, built on std::mutex and
// std::condition_variable: a condition variable that wakes one or all waiters, a counting
// semaphore and a reader/writer lock that prefers readers. None of them is copied.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "velinor/export.h"

namespace qvlog::runtime::syncers {

// Waits release the caller's held mutex and hold it again on return.
class VELINOR_API condvar {
 public:
  // `first` is kept for callers that pass it and read by nothing; `broadcast` makes
  // signal() wake every waiter instead of one.
  condvar(bool first, bool broadcast);
  ~condvar();
  condvar(const condvar&) = delete;
  condvar& operator=(const condvar&) = delete;

  void wait(std::mutex& held);
  // True when woken before the time-out (spurious wake-ups count as woken); false once
  // the deadline has passed on both the system and the steady clock.
  bool wait(std::mutex& held, const std::chrono::milliseconds& timeout);
  void signal();

 private:
  std::unique_ptr<std::condition_variable> cv_;
  bool first_;
  bool broadcast_;
};

class VELINOR_API semaphore {
 public:
  explicit semaphore(std::uint32_t count);
  ~semaphore();
  semaphore(const semaphore&) = delete;
  semaphore& operator=(const semaphore&) = delete;

  void post();
  bool try_wait();
  void wait();
  // Every wake-up that finds no count starts the full time-out over.
  bool wait(std::uint32_t timeout_ms);

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// Records no owner and has no upgrade: a holder must not ask for it exclusively. On every
// release waiting readers go first; a writer is woken only when no reader waits and the
// lock is free.
class VELINOR_API rwlock {
 public:
  rwlock();
  ~rwlock();
  rwlock(const rwlock&) = delete;
  rwlock& operator=(const rwlock&) = delete;

  void slock();
  bool try_slock();
  void xlock();
  bool try_xlock();
  void unlock();

 private:
  std::mutex mutex_;
  condvar readers_;
  condvar writers_;
  std::int32_t readers_waiting_ = 0;  // guarded by mutex_, as the two below
  std::int32_t writers_waiting_ = 0;
  std::int32_t state_ = 0;  // 0 free, n > 0 held shared n times, -1 held exclusively
};

}  // namespace qvlog::runtime::syncers
