// The library's unit of concurrency: a fixed set of worker threads on which components run
// named asynchronous tasks (result through a future) and named one-shot or repeating timer
// tasks. Posting is safe from any thread, the pool's own included, and never runs the work
// on the posting thread. Posted work is never cancelled; only timer tasks can be expired.
#pragma once

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "qvlog/log.h"
#include "task-pool/async-task-iface.h"

namespace cloud::velkit {

class task_pool;

namespace task_storage {

// A task's inline storage, from which the pool carves what lives no longer than the task:
// its promise's shared state and result storage and the queued work item, so that posting
// allocates once. The bounds are kept by value: giving memory back never reads the task,
// which may already be gone by then. Carving happens only while the task is being posted.
struct inline_area {
  std::byte* begin = nullptr;
  std::byte* end = nullptr;
  std::byte** next = nullptr;  // first free byte, inside the task

  void* carve(std::size_t bytes, std::size_t align) const noexcept {
    void* at = *next;
    std::size_t space = static_cast<std::size_t>(end - *next);
    if (std::align(align, bytes, at, space) == nullptr) return nullptr;
    *next = static_cast<std::byte*>(at) + bytes;
    return at;
  }
  bool owns(const void* p) const noexcept {
    const std::less<const void*> before;
    return !before(p, begin) && before(p, end);
  }
};

// The queued work item holds the task, so it never outlives the area; nothing to keep.
struct nothing_kept {};

// Hands out the task's inline area, and the heap once the area is used up. `Keep` is held
// by every copy: the promise's allocator keeps the task's memory (not the task) alive with
// a weak reference, so a future taken out of the task may outlive it safely.
template <typename T, typename Keep>
class inline_allocator {
 public:
  using value_type = T;

  inline_allocator(const inline_area& area, Keep keep) noexcept : area_(area), keep_(std::move(keep)) {}
  template <typename U>
  inline_allocator(const inline_allocator<U, Keep>& other) noexcept : area_(other.area_), keep_(other.keep_) {}

  T* allocate(std::size_t n) {
    if (n <= std::numeric_limits<std::size_t>::max() / sizeof(T)) {
      if (void* at = area_.carve(n * sizeof(T), alignof(T))) return static_cast<T*>(at);
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (!area_.owns(p)) std::allocator<T>().deallocate(p, n);
  }

  template <typename U>
  bool operator==(const inline_allocator<U, Keep>& other) const noexcept {
    return area_.begin == other.area_.begin;
  }

 private:
  template <typename, typename>
  friend class inline_allocator;

  inline_area area_;
  [[no_unique_address]] Keep keep_;
};

}  // namespace task_storage

// One named piece of work run once on a pool thread. Made only by
// task_pool::post_async_task; the poster reads the result through future() (one get()),
// other readers poll done() and duration(). Dropping every handle does not cancel it.
template <typename F>
class async_task final : public async_task_iface {
  struct key {
    explicit key() = default;
  };
  friend class task_pool;

 public:
  using result_type = std::invoke_result_t<F&>;

  template <typename G>
  async_task(key, std::shared_ptr<const qvlog::sublogger> logger, const std::string& name, G&& func)
      : logger_(std::move(logger)), name_(name), func_(std::forward<G>(func)) {}

  bool done() const override { return done_.load(std::memory_order_acquire); }

  std::chrono::steady_clock::duration duration() const override {
    if (!done()) throw std::runtime_error("async task duration called before its done");
    return end_time_ - start_time_;
  }

  // The work's value or exception; done() may turn true an instant before it is ready.
  std::future<result_type>& future() { return future_; }

  // The handler the pool queues: it keeps the task alive until it has run. Its queued work
  // item is carved from the task's inline area (the pool allocates it through
  // get_allocator()).
  struct handler {
    using allocator_type = task_storage::inline_allocator<void, task_storage::nothing_kept>;
    allocator_type get_allocator() const noexcept { return {self->area(), {}}; }
    void operator()() const { self->run(); }
    std::shared_ptr<async_task> self;
  };
  handler wrap_task() { return handler{std::static_pointer_cast<async_task>(shared_from_this())}; }

 private:
  // Room for the promise's shared state (88 bytes with this library and allocator), its
  // result storage (64 bytes beside the result) and the queued work item (64 bytes), with a
  // little to spare; anything larger goes to the heap. The area is kept small: every byte of
  // it is written by the posting thread and read by a pool thread.
  static constexpr std::size_t result_size = [] {
    if constexpr (std::is_object_v<result_type>) return sizeof(result_type);
    return sizeof(void*);
  }();
  static constexpr std::size_t inline_size = 240 + result_size;

  task_storage::inline_area area() noexcept { return {inline_, inline_ + inline_size, &inline_next_}; }

  // Creates the promise once the task is owned: its allocator needs the weak reference.
  void start() {
    using allocator = task_storage::inline_allocator<char, std::weak_ptr<const async_task_iface>>;
    promise_.emplace(std::allocator_arg, allocator(area(), weak_from_this()));
    future_ = promise_->get_future();
  }

  void run() {
    try {
      if constexpr (std::is_void_v<result_type>) {
        func_();
        complete();
        promise_->set_value();
      } else {
        result_type value = func_();
        complete();
        promise_->set_value(std::move(value));
      }
    } catch (const std::exception& e) {
      QVLOG(*logger_, qvlog::levels::err) << "async task " << name_ << " failed: " << e.what();
      promise_->set_exception(std::current_exception());
    } catch (...) {
      QVLOG(*logger_, qvlog::levels::err) << "async task " << name_ << " failed because of unknown error";
      promise_->set_exception(std::current_exception());
    }
  }

  // The end time is published by the release store of the flag, so a reader that sees
  // done() true also sees the end time.
  void complete() {
    end_time_ = std::chrono::steady_clock::now();
    done_.store(true, std::memory_order_release);
  }

  // Shared with the pool: a task still running on a pool whose owner has let it go (a pool
  // destroyed by one of its own tasks) logs through it, never through the owner's sublogger.
  const std::shared_ptr<const qvlog::sublogger> logger_;
  const std::string name_;
  F func_;
  std::atomic<bool> done_{false};
  const std::chrono::steady_clock::time_point start_time_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point end_time_{};  // written once, before done_
  alignas(std::max_align_t) std::byte inline_[inline_size];
  std::byte* inline_next_ = inline_;
  std::optional<std::promise<result_type>> promise_;  // set by start(), before the task is posted
  std::future<result_type> future_;
};

namespace task_storage {
struct timer_registry;
}

// A named piece of work run after a delay, once or again and again with the delay between
// the end of one run and the start of the next; runs never overlap. expire() ends it for
// good from any thread, the task's own function included, and never waits. A task may
// outlive the pool that made it: the pool takes its timer away before it goes, and
// expiring or dropping the task later touches nothing of the pool (nor its log).
class timer_task : public std::enable_shared_from_this<timer_task> {
 public:
  timer_task(std::shared_ptr<const qvlog::sublogger> logger, std::function<void()>&& task,
             boost::asio::thread_pool& pool, std::chrono::nanoseconds delay, const std::string& name, bool repeating);
  ~timer_task();
  timer_task(const timer_task&) = delete;
  timer_task& operator=(const timer_task&) = delete;

  void expire();

 private:
  friend class task_pool;
  friend struct task_storage::timer_registry;

  // Arms the timer one delay from now and starts one wait. Only before the task is handed
  // out and from the completion handler.
  void post();
  // The completion handler of one wait; holds the task until it has run (or until the
  // pool drops it unrun).
  struct handler {
    std::shared_ptr<timer_task> self;
    void operator()(const boost::system::error_code&) const { self->on_timer(); }
  };
  // Throws std::bad_weak_ptr for a task that no shared_ptr owns.
  handler wrap_task() { return handler{shared_from_this()}; }
  void on_timer();
  // Destroys the timer while the pool's thread pool still exists (its threads joined);
  // the task never waits again.
  void detach();

  std::shared_ptr<task_storage::timer_registry> registry_;  // set once by the pool, before post()
  const std::shared_ptr<const qvlog::sublogger> logger_;    // shared with the pool, see async_task
  const std::string name_;
  std::function<void()> task_;
  std::optional<boost::asio::steady_timer> timer_;  // guarded by timer_mutex_; empty once detached
  const std::chrono::nanoseconds delay_;
  std::mutex mutex_;  // held by the completion handler for its whole run
  std::atomic<bool> expired_{false};
  const bool repeating_;
  // Separates expire()'s cancel from the handler's re-arming; never held while the
  // function runs, so expire() from inside the function cannot deadlock.
  std::mutex timer_mutex_;
  bool wait_pending_ = false;  // guarded by timer_mutex_
};

class task_pool {
 public:
  // Starts `thread_count` threads; more than 2147483647 throws std::out_of_range
  // ("thread pool size") before any starts. The pool and its tasks log through a copy of
  // the sublogger (which keeps its logger alive), so the caller's sublogger may go first.
  task_pool(const qvlog::sublogger& logger, std::uint64_t thread_count);
  // Stops as stop() does. On one of its own threads it does not join itself: another
  // thread joins and frees the threads once the running task has returned.
  ~task_pool();
  task_pool(const task_pool&) = delete;
  task_pool& operator=(const task_pool&) = delete;

  // Queues `func` (no arguments) under `name` and returns its task, which may already be
  // running or complete. A stopped pool still queues it, and never runs it.
  template <typename F>
  std::shared_ptr<async_task<std::decay_t<F>>> post_async_task(F&& func, const std::string& name) {
    QVLOG(*logger_, qvlog::levels::dbg) << "async task " << name << " posted";
    using task_t = async_task<std::decay_t<F>>;
    auto task = std::make_shared<task_t>(typename task_t::key{}, logger_, name, std::forward<F>(func));
    task->start();
    boost::asio::post(*pool_, task->wrap_task());
    return task;
  }

  // Runs `task` after `delay`, and again after each run when `repeating`. A repeating task
  // with a zero delay is refused: logged, and an empty pointer returned.
  std::shared_ptr<timer_task> post_timer_task(std::function<void()>&& task, const std::string& name,
                                              std::chrono::nanoseconds delay, bool repeating);

  // Lets running tasks finish, starts no queued task, and waits for the threads, unless
  // called on one of them: a pool thread never joins itself (it returns at once).
  void stop();

  boost::asio::thread_pool& context() { return *pool_; }

 private:
  std::shared_ptr<const qvlog::sublogger> logger_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  std::unique_ptr<std::vector<std::thread>> threads_;  // attached to pool_; joined by stop()
  // The timer tasks made here, whose timers are taken away before pool_ is destroyed.
  std::shared_ptr<task_storage::timer_registry> timers_;
  std::mutex join_mutex_;  // two threads calling stop() join one after the other
};

}  // namespace cloud::velkit
