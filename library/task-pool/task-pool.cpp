#include "task-pool/task-pool.h"

#include <thread>

#include "common/durations.h"

namespace cloud::velkit {

namespace {

// Whole milliseconds, truncated toward zero.
std::int64_t milliseconds(std::chrono::nanoseconds delay) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
}

}  // namespace

void timer_task::on_timer() {
  std::lock_guard lock(mutex_);
  {
    std::lock_guard timer_lock(timer_mutex_);
    wait_pending_ = false;
  }
  if (expired_.load()) {
    QVLOG(logger_, qvlog::levels::dbg) << "task " << name_ << " expired, skip";
    return;
  }
  QVLOG(logger_, qvlog::levels::dbg) << "task " << name_ << " started";
  try {
    task_();
  } catch (const std::exception& e) {
    QVLOG(logger_, qvlog::levels::err) << "timer task " << name_ << " failed: " << e.what();
  } catch (...) {
    QVLOG(logger_, qvlog::levels::err) << "timer task " << name_ << " failed with unknown exception";
  }
  if (!repeating_) return;
  QVLOG(logger_, qvlog::levels::dbg) << "repost repeating task " << name_ << " with " << milliseconds(delay_)
                                     << " ms delay";
  try {
    post();
  } catch (const std::exception& e) {
    QVLOG(logger_, qvlog::levels::err) << "failed to repost repeated task " << name_ << " because of " << e.what();
  } catch (...) {
    QVLOG(logger_, qvlog::levels::err) << "timer task " << name_ << " failed because of unknown error";
  }
}

timer_task::timer_task(const qvlog::sublogger& logger, std::function<void()>&& task, boost::asio::thread_pool& pool,
                       std::chrono::nanoseconds delay, const std::string& name, bool repeating)
    : logger_(logger), name_(name), task_(std::move(task)), timer_(pool), delay_(delay), repeating_(repeating) {}

void timer_task::post() {
  std::lock_guard lock(timer_mutex_);
  // A delay beyond the clock's range waits until its last time point instead of wrapping
  // into the past.
  timer_.expires_at(utils::saturating_add(std::chrono::steady_clock::now(),
                                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay_)));
  timer_.async_wait(wrap_task());
  wait_pending_ = true;
}

void timer_task::expire() {
  expired_.store(true);
  std::size_t cancelled = 0;
  {
    std::lock_guard lock(timer_mutex_);
    if (wait_pending_) {
      cancelled = timer_.cancel();
      wait_pending_ = false;
    }
  }
  if (cancelled > 0) {
    QVLOG(logger_, qvlog::levels::dbg) << name_ << " task premature canceled";
  }
}

task_pool::task_pool(const qvlog::sublogger& logger, std::uint64_t thread_count)
    : logger_(logger), pool_(std::make_unique<boost::asio::thread_pool>(thread_count)) {}

task_pool::~task_pool() {
  if (!pool_->get_executor().running_in_this_thread()) {
    stop();
    return;
  }
  pool_->stop();
  // Joining here would wait for this very thread. A helper joins the threads once this
  // task has returned, then frees them; if it cannot start, the threads are left running
  // rather than crash the process.
  boost::asio::thread_pool* pool = pool_.release();
  try {
    std::thread([pool] { delete pool; }).detach();
  } catch (...) {
  }
}

std::shared_ptr<timer_task> task_pool::post_timer_task(std::function<void()>&& task, const std::string& name,
                                                       std::chrono::nanoseconds delay, bool repeating) {
  if (repeating && delay == std::chrono::nanoseconds::zero()) {
    QVLOG(logger_, qvlog::levels::err) << "repeating timer task " << name << " posted with zero delay";
    return nullptr;
  }
  QVLOG(logger_, qvlog::levels::dbg) << "timer task " << name << " posted with delay: " << milliseconds(delay) << "ms";
  auto timer = std::make_shared<timer_task>(logger_, std::move(task), *pool_, delay, name, repeating);
  timer->post();
  return timer;
}

void task_pool::stop() {
  pool_->stop();
  if (pool_->get_executor().running_in_this_thread()) return;
  std::lock_guard lock(join_mutex_);
  pool_->join();
}

}  // namespace cloud::velkit
