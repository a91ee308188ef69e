#include "task-pool/task-pool.h"

#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/durations.h"

namespace cloud::velkit {

namespace {

// Whole milliseconds, truncated toward zero.
std::int64_t milliseconds(std::chrono::nanoseconds delay) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
}

}  // namespace

namespace task_storage {

// The timer tasks of one pool. Before the pool's thread pool is destroyed (its threads
// joined), detach_all() takes every task's timer away and waits for tasks being destroyed
// elsewhere to finish with theirs, so that no timer outlives the services it lives on.
struct timer_registry {
  std::mutex mutex;
  std::condition_variable timers_gone;
  std::vector<std::weak_ptr<timer_task>> tasks;  // guarded by mutex
  std::size_t armed = 0;                         // tasks still holding a timer; guarded by mutex
  std::size_t kept_after_prune = 0;              // guarded by mutex

  // Counts the task as armed and points it at this registry, only once it is recorded: a
  // task that could not be recorded destroys its timer without a count to give back.
  void add(const std::shared_ptr<timer_task>& task, const std::shared_ptr<timer_registry>& self) {
    std::lock_guard lock(mutex);
    // Forget ended tasks now and then; amortised constant per task.
    if (tasks.size() >= 2 * kept_after_prune + 16) {
      std::erase_if(tasks, [](const auto& t) { return t.expired(); });
      kept_after_prune = tasks.size();
    }
    tasks.push_back(task);
    ++armed;
    task->registry_ = self;
  }

  void timer_destroyed() {
    std::lock_guard lock(mutex);
    --armed;
    timers_gone.notify_all();
  }

  void detach_all() {
    std::vector<std::shared_ptr<timer_task>> alive;
    {
      std::lock_guard lock(mutex);
      for (const auto& t : tasks) {
        if (auto task = t.lock()) alive.push_back(std::move(task));
      }
      tasks.clear();
    }
    for (const auto& task : alive)
      task->detach();
    alive.clear();
    // A task whose last owner was dropping it meanwhile destroys its timer itself.
    std::unique_lock lock(mutex);
    timers_gone.wait(lock, [this] { return armed == 0; });
  }
};

}  // namespace task_storage

void timer_task::on_timer() {
  std::lock_guard lock(mutex_);
  {
    std::lock_guard timer_lock(timer_mutex_);
    wait_pending_ = false;
  }
  if (expired_.load()) {
    QVLOG(*logger_, qvlog::levels::dbg) << "task " << name_ << " expired, skip";
    return;
  }
  QVLOG(*logger_, qvlog::levels::dbg) << "task " << name_ << " started";
  try {
    task_();
  } catch (const std::exception& e) {
    QVLOG(*logger_, qvlog::levels::err) << "timer task " << name_ << " failed: " << e.what();
  } catch (...) {
    QVLOG(*logger_, qvlog::levels::err) << "timer task " << name_ << " failed with unknown exception";
  }
  if (!repeating_) return;
  QVLOG(*logger_, qvlog::levels::dbg) << "repost repeating task " << name_ << " with " << milliseconds(delay_)
                                      << " ms delay";
  try {
    post();
  } catch (const std::exception& e) {
    QVLOG(*logger_, qvlog::levels::err) << "failed to repost repeated task " << name_ << " because of " << e.what();
  } catch (...) {
    QVLOG(*logger_, qvlog::levels::err) << "timer task " << name_ << " failed because of unknown error";
  }
}

timer_task::timer_task(std::shared_ptr<const qvlog::sublogger> logger, std::function<void()>&& task,
                       boost::asio::thread_pool& pool, std::chrono::nanoseconds delay, const std::string& name,
                       bool repeating)
    : logger_(std::move(logger)),
      name_(name),
      task_(std::move(task)),
      timer_(std::in_place, pool),
      delay_(delay),
      repeating_(repeating) {}

timer_task::~timer_task() {
  detach();
}

void timer_task::detach() {
  std::lock_guard lock(timer_mutex_);
  if (!timer_) return;
  timer_.reset();
  wait_pending_ = false;
  if (registry_) registry_->timer_destroyed();
}

void timer_task::post() {
  std::lock_guard lock(timer_mutex_);
  if (!timer_) throw std::logic_error("timer task " + name_ + " outlived its pool");
  // A delay beyond the clock's range waits until its last time point instead of wrapping
  // into the past.
  timer_->expires_at(utils::saturating_add(std::chrono::steady_clock::now(),
                                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay_)));
  timer_->async_wait(wrap_task());
  wait_pending_ = true;
}

void timer_task::expire() {
  expired_.store(true);
  std::size_t cancelled = 0;
  {
    std::lock_guard lock(timer_mutex_);
    if (wait_pending_ && timer_) {
      cancelled = timer_->cancel();
      wait_pending_ = false;
    }
  }
  if (cancelled > 0) {
    QVLOG(*logger_, qvlog::levels::dbg) << name_ << " task premature canceled";
  }
}

namespace {

void join_all(std::vector<std::thread>& threads) {
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace

// The thread pool starts no thread of its own: a failure to start one of its threads would
// leave the others waiting for work that never ends. The pool's threads are started here
// and attached to it, so a failure stops and joins those already running.
task_pool::task_pool(const qvlog::sublogger& logger, std::uint64_t thread_count)
    : logger_(std::make_shared<const qvlog::sublogger>(logger)),
      pool_(std::make_unique<boost::asio::thread_pool>(0)),
      threads_(std::make_unique<std::vector<std::thread>>()),
      timers_(std::make_shared<task_storage::timer_registry>()) {
  if (thread_count > 0x7FFFFFFF) throw std::out_of_range("thread pool size");
  try {
    for (std::uint64_t i = 0; i < thread_count; ++i)
      threads_->emplace_back([pool = pool_.get()] { pool->attach(); });
  } catch (...) {
    pool_->stop();
    join_all(*threads_);
    throw;
  }
}

task_pool::~task_pool() {
  if (!pool_->get_executor().running_in_this_thread()) {
    stop();
    timers_->detach_all();
    return;
  }
  pool_->stop();
  // Joining here would wait for this very thread. A helper joins the threads once this
  // task has returned, takes the timers away and frees them; if it cannot start, the
  // threads are left running rather than crash the process.
  boost::asio::thread_pool* pool = pool_.release();
  std::vector<std::thread>* threads = threads_.release();
  try {
    std::thread([pool, threads, timers = timers_] {
      join_all(*threads);
      delete threads;
      timers->detach_all();
      delete pool;
    }).detach();
  } catch (...) {
    for (auto& thread : *threads) {
      if (thread.joinable()) thread.detach();
    }
  }
}

std::shared_ptr<timer_task> task_pool::post_timer_task(std::function<void()>&& task, const std::string& name,
                                                       std::chrono::nanoseconds delay, bool repeating) {
  if (repeating && delay == std::chrono::nanoseconds::zero()) {
    QVLOG(*logger_, qvlog::levels::err) << "repeating timer task " << name << " posted with zero delay";
    return nullptr;
  }
  QVLOG(*logger_, qvlog::levels::dbg) << "timer task " << name << " posted with delay: " << milliseconds(delay) << "ms";
  auto timer = std::make_shared<timer_task>(logger_, std::move(task), *pool_, delay, name, repeating);
  timers_->add(timer, timers_);
  timer->post();
  return timer;
}

void task_pool::stop() {
  pool_->stop();
  if (pool_->get_executor().running_in_this_thread()) return;
  std::lock_guard lock(join_mutex_);
  join_all(*threads_);
}

}  // namespace cloud::velkit
