/*
 * Implements a condition variable that waits on a mutex the caller has already locked, and builds
 * a counting semaphore and a reader/writer lock on top of it. Each semaphore and rwlock operation
 * locks its own std::mutex with a lock_guard, then reads or changes a counter under that lock.
 * When it has to sleep, it calls condvar::wait, which borrows the same locked mutex and returns it
 * locked. The rwlock wakes all readers on its readers' condvar but only one writer on its writers'
 * condvar.
 */
#include "qvlog/syncers.h"

namespace qvlog::runtime::syncers {

condvar::condvar(bool first, bool broadcast)
    : cv_(std::make_unique<std::condition_variable>()), first_(first), broadcast_(broadcast) {
  (void)first_;
}

condvar::~condvar() = default;

void condvar::wait(std::mutex& held) {
  // adopt_lock wraps the mutex the caller already holds; release() afterwards leaves it locked and
  // unowned here, so only the caller's lock_guard ever unlocks it.
  std::unique_lock<std::mutex> lock(held, std::adopt_lock);
  cv_->wait(lock);
  lock.release();
}

bool condvar::wait(std::mutex& held, const std::chrono::milliseconds& timeout) {
  const auto steady_deadline = std::chrono::steady_clock::now() + timeout;
  // wait_until is given a system-clock deadline derived from the steady one. Example: a 500 ms
  // time-out puts both deadlines about 500 ms ahead.
  const auto system_deadline = std::chrono::system_clock::now() + (steady_deadline - std::chrono::steady_clock::now());
  {
    std::unique_lock<std::mutex> lock(held, std::adopt_lock);
    cv_->wait_until(lock, system_deadline);
    lock.release();
  }
  // The clocks alone decide: a system clock stepped back still ends at the steady deadline.
  return std::chrono::system_clock::now() < system_deadline || std::chrono::steady_clock::now() < steady_deadline;
}

void condvar::signal() {
  if (broadcast_) {
    cv_->notify_all();
  } else {
    cv_->notify_one();
  }
}

struct semaphore::state {
  explicit state(std::uint32_t initial) : count(initial) {}
  std::mutex mutex;
  // Not broadcast: each post() adds one unit and wakes one waiter.
  condvar cv{false, false};
  std::uint32_t count;
};

semaphore::semaphore(std::uint32_t count) : state_(std::make_unique<state>(count)) {}

semaphore::~semaphore() = default;

void semaphore::post() {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
  state_->cv.signal();
}

bool semaphore::try_wait() {
  std::lock_guard lock(state_->mutex);
  if (state_->count == 0) return false;
  --state_->count;
  return true;
}

void semaphore::wait() {
  std::lock_guard lock(state_->mutex);
  // Loops because the woken thread may find the count already taken by another waiter, or may have
  // woken spuriously.
  while (state_->count == 0)
    state_->cv.wait(state_->mutex);
  --state_->count;
}

bool semaphore::wait(std::uint32_t timeout_ms) {
  std::lock_guard lock(state_->mutex);
  while (state_->count == 0) {
    // Any wake that returns true re-enters the loop, so a time-out is reported only when a wait
    // actually runs out.
    if (!state_->cv.wait(state_->mutex, std::chrono::milliseconds(timeout_ms))) return false;
  }
  --state_->count;
  return true;
}

rwlock::rwlock() : readers_(false, true), writers_(false, false) {}

rwlock::~rwlock() = default;

void rwlock::slock() {
  std::lock_guard lock(mutex_);
  while (state_ < 0) {
    ++readers_waiting_;
    readers_.wait(mutex_);
    --readers_waiting_;
  }
  ++state_;
}

bool rwlock::try_slock() {
  std::lock_guard lock(mutex_);
  if (state_ < 0) return false;
  ++state_;
  return true;
}

void rwlock::xlock() {
  std::lock_guard lock(mutex_);
  while (state_ != 0) {
    ++writers_waiting_;
    writers_.wait(mutex_);
    --writers_waiting_;
  }
  state_ = -1;
}

bool rwlock::try_xlock() {
  std::lock_guard lock(mutex_);
  if (state_ != 0) return false;
  state_ = -1;
  return true;
}

// Only readers_waiting_ decides first: readers are signalled even while the lock is still held
// shared. A writer is signalled only when the count is 0 and no reader waits.
void rwlock::unlock() {
  bool wake_readers = false;
  bool wake_writer = false;
  {
    std::lock_guard lock(mutex_);
    if (state_ > 0) {
      --state_;
    } else if (state_ == -1) {
      state_ = 0;
    }
    if (readers_waiting_ > 0) {
      wake_readers = true;
    } else if (writers_waiting_ > 0 && state_ == 0) {
      wake_writer = true;
    }
  }
  // Signals after the mutex is released, so woken threads do not block on it at once.
  if (wake_readers) readers_.signal();
  if (wake_writer) writers_.signal();
}

}  // namespace qvlog::runtime::syncers
