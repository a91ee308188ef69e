/*
 * Exercises the task pool through its public calls. Named tasks run on pool threads, never on the
 * posting thread, and hand their result or exception to a future, while done(), duration() and the
 * log record the outcome. The with_log base captures the pool's log lines so tests can count them
 * by source file and text. Gates hold tasks in place to test stop() on running and queued work,
 * handles and futures that outlive their task, stopping or destroying the pool from inside it, and
 * thread counts that are too large.
 */
#include "task-pool/task-pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "pool_test_support.h"

namespace {

using namespace std::chrono_literals;
using cloud::velkit::task_pool;
using pool_test::gate;
using testing_support::wait_for;

class TaskPool : public pool_test::with_log {};

// Set on a thread while it is inside post_async_task: a task that sees it set ran inline.
thread_local bool inside_post = false;

template <typename F>
auto post_marked(task_pool& pool, F&& func, const std::string& name) {
  // The flag is cleared right after posting, so a task that later runs on this same thread still
  // reads false; only a task run inline inside the call reads true.
  inside_post = true;
  auto task = pool.post_async_task(std::forward<F>(func), name);
  inside_post = false;
  return task;
}

TEST_F(TaskPool, NeverRunsOnThePostingThread) {
  // Repeated for 1, 2 and 4 threads; the inner post happens on a pool thread, so that thread's
  // inside_post is set, and the inner task reads true only if it ran inline there.
  for (const std::uint64_t threads : {1u, 2u, 4u}) {
    task_pool pool(log_, threads);
    auto outer = post_marked(
        pool,
        [&] {
          const bool outer_inline = inside_post;
          auto inner = post_marked(
              pool, [] { return inside_post; }, "inner");
          return std::make_pair(outer_inline, inner);
        },
        "outer");
    auto [outer_inline, inner] = outer->future().get();
    EXPECT_FALSE(outer_inline) << threads;
    EXPECT_FALSE(inner->future().get()) << threads;
  }
  // Three thread counts with one outer and one inner post each, so each line appears three times.
  EXPECT_EQ(count_of("task-pool.h", "async task outer posted"), 3u);
  EXPECT_EQ(count_of("task-pool.h", "async task inner posted"), 3u);
  EXPECT_EQ(level_of("async task outer posted"), qvlog::levels::dbg);
}

TEST_F(TaskPool, OnOneThreadATaskPostedFromATaskRunsAfterIt) {
  task_pool pool(log_, 1);
  std::atomic<bool> outer_returned{false};
  std::shared_ptr<cloud::velkit::async_task_iface> inner;
  std::atomic<bool> inner_saw_outer_returned{false};
  auto outer = pool.post_async_task(
      [&] {
        // With a single thread the inner task is queued behind the outer one, so it can only start
        // after outer_returned has been set.
        inner = pool.post_async_task([&] { inner_saw_outer_returned = outer_returned.load(); }, "inner");
        outer_returned = true;
      },
      "outer");
  outer->future().get();
  // The outer future being ready means inner was assigned; inner has no future read, so its
  // completion is polled through done().
  ASSERT_TRUE(wait_for([&] { return inner->done(); }));
  EXPECT_TRUE(inner_saw_outer_returned);
}

// Completed, failed with a std::exception and failed with an int: the future, done(),
// duration() and the log line.
TEST_F(TaskPool, OutcomesReachTheFutureAndTheLog) {
  task_pool pool(log_, 2);

  auto value = pool.post_async_task([] { return std::optional<int>(42); }, "value");
  auto empty = pool.post_async_task([] { return std::optional<std::string>(); }, "empty");
  auto plain = pool.post_async_task([] {}, "plain");
  EXPECT_EQ(value->future().get(), 42);
  EXPECT_FALSE(empty->future().get().has_value());
  plain->future().get();
  using iface = std::shared_ptr<cloud::velkit::async_task_iface>;
  for (const iface& task : {iface(value), iface(empty), iface(plain)}) {
    EXPECT_TRUE(task->done());
    EXPECT_GE(task->duration(), 0ns);
    EXPECT_EQ(task->duration(), task->duration());
  }

  auto failing = pool.post_async_task([]() -> int { throw std::runtime_error("boom"); }, "/checkURL async send");
  EXPECT_THROW(
      {
        try {
          failing->future().get();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "boom");
          throw;
        }
      },
      std::runtime_error);
  // A thrown int is not a std::exception: the future rethrows the int itself and the log falls
  // back to the unknown-error line.
  auto odd = pool.post_async_task([] { throw 7; }, "odd");
  try {
    odd->future().get();
    ADD_FAILURE() << "no exception";
  } catch (int thrown) {
    EXPECT_EQ(thrown, 7);
  }
  for (const iface& task : {iface(failing), iface(odd)}) {
    // A failed task never counts as done, and asking for its duration throws.
    EXPECT_FALSE(task->done());
    try {
      static_cast<void>(task->duration());
      ADD_FAILURE() << "duration() of a failed task";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "async task duration called before its done");
    }
  }
  EXPECT_EQ(count_of("task-pool.h", "async task /checkURL async send failed: boom"), 1u);
  EXPECT_EQ(count_of("task-pool.h", "async task odd failed because of unknown error"), 1u);
  EXPECT_EQ(level_of("async task odd failed because of unknown error"), qvlog::levels::err);
}

TEST_F(TaskPool, UnloggedLevelsChangeNothingButTheLog) {
  // With only the fatal level enabled, the dbg post lines and the err failure line are filtered
  // out, but results and exceptions still arrive.
  log_.set_level(qvlog::levels::ftl);
  task_pool pool(log_, 1);
  auto failing = pool.post_async_task([]() -> int { throw std::runtime_error("quiet"); }, "failing");
  auto fine = pool.post_async_task([] { return 3; }, "fine");
  EXPECT_THROW(failing->future().get(), std::runtime_error);
  EXPECT_EQ(fine->future().get(), 3);
  EXPECT_EQ(cap_->size(), 0u);
}

TEST_F(TaskPool, DurationCountsFromPostingIncludingTheWaitInTheQueue) {
  task_pool pool(log_, 1);
  gate blocker;
  auto first = pool.post_async_task([&] { blocker.wait(); }, "blocker");
  // The single thread is held by the blocker, so queued stays in the queue until the gate opens.
  auto queued = pool.post_async_task([] {}, "queued");
  const auto after_posting = std::chrono::steady_clock::now();
  EXPECT_FALSE(queued->done());
  EXPECT_THROW(static_cast<void>(queued->duration()), std::runtime_error);
  const auto before_release = std::chrono::steady_clock::now();
  blocker.open();
  queued->future().get();
  EXPECT_TRUE(queued->done());
  // Duration is measured from posting, so it covers at least the span during which the gate kept
  // the task waiting.
  EXPECT_GE(queued->duration(), before_release - after_posting);
}

TEST_F(TaskPool, DroppedHandleStillRunsOnceAndFreesWhatItHeld) {
  std::atomic<int> runs{0};
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  {
    task_pool pool(log_, 2);
    // The handle is discarded at once, yet the task still runs, and its capture is released
    // afterwards, which is what watch observes.
    pool.post_async_task([&runs, held = std::move(held)] { ++runs; }, "dropped");
    ASSERT_TRUE(wait_for([&] { return watch.expired(); }));
  }
  EXPECT_EQ(runs, 1);
}

// The promise's shared state lives inside the task's own allocation: a future taken out of
// the task, or shared, still reads its result (or exception) after the task is gone.
TEST_F(TaskPool, AFutureTakenOutOfItsTaskOutlivesTheTask) {
  task_pool pool(log_, 2);
  const std::string long_text(200, 'r');  // kept in the result storage, not inline in the string
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> task_alive = sentinel;
  auto value = pool.post_async_task([long_text, sentinel] { return std::optional<std::string>(long_text); }, "value");
  sentinel.reset();
  auto failing = pool.post_async_task([]() -> std::string { throw std::runtime_error("kept"); }, "failing");

  // One future is moved out and the other is shared, so after the handles are dropped neither is
  // read through its task.
  std::future<std::optional<std::string>> taken = std::move(value->future());
  std::shared_future<std::string> shared = failing->future().share();
  ASSERT_EQ(taken.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(shared.wait_for(20s), std::future_status::ready);
  value.reset();
  failing.reset();
  // The sentinel lives only in value's lambda capture, so its expiry shows the task object has
  // been destroyed.
  ASSERT_TRUE(wait_for([&] { return task_alive.expired(); }));  // the task is destroyed

  EXPECT_EQ(taken.get(), long_text);
  try {
    shared.get();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "kept");
  }
}

TEST_F(TaskPool, StopWaitsForRunningTasksAndDropsQueuedOnes) {
  auto pool = std::make_unique<task_pool>(log_, 1);
  gate blocker;
  std::atomic<bool> running_returned{false};
  std::atomic<bool> queued_ran{false};
  std::atomic<bool> started{false};
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  auto running = pool->post_async_task(
      [&] {
        started = true;
        blocker.wait();
        running_returned = true;
      },
      "running");
  auto queued = pool->post_async_task([&, captured = std::move(captured)] { queued_ran = true; }, "queued");
  // Waits until the running task is executing, so it is not treated as queued work when stop()
  // begins.
  ASSERT_TRUE(wait_for([&] { return started.load(); }));

  std::atomic<bool> returned_after_task{false};
  // stop() runs on another thread because it blocks until the running task returns, and that task
  // needs the gate this thread opens.
  std::thread stopper([&] {
    pool->stop();
    returned_after_task = running_returned.load();
  });
  // Let the running task go only once the pool no longer starts queued work.
  auto& scheduler = boost::asio::use_service<boost::asio::detail::scheduler>(pool->context());
  ASSERT_TRUE(wait_for([&] { return scheduler.stopped(); }));
  blocker.open();
  stopper.join();

  EXPECT_TRUE(returned_after_task);
  EXPECT_TRUE(running->done());
  EXPECT_FALSE(queued_ran);
  EXPECT_FALSE(queued->done());
  // The queued task never ran, so its future is never satisfied.
  EXPECT_EQ(queued->future().wait_for(0s), std::future_status::timeout);

  pool->stop();  // a second stop finds no thread
  // Posting after stop is still accepted and logged as posted, and the task is not done right
  // afterwards.
  auto late = pool->post_async_task([&] { queued_ran = true; }, "late");
  EXPECT_TRUE(logged("task-pool.h", "async task late posted"));
  EXPECT_FALSE(late->done());
  queued.reset();
  EXPECT_FALSE(watch.expired());  // the queued wrapper still holds the task
  const auto lines_before = cap_->size();
  pool.reset();  // frees the queued work unrun, silently
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(cap_->size(), lines_before);
  EXPECT_FALSE(queued_ran);
}

// A pool is never joined from one of its own threads: stop() there returns at once, and
// destroying the pool there hands the join to another thread.
TEST_F(TaskPool, StopOrDestroyFromInsideAPoolTaskDoesNotDeadlock) {
  {
    task_pool pool(log_, 2);
    // stop() called on a pool thread returns without joining, so the task completes and its future
    // becomes ready.
    auto stopper = pool.post_async_task([&] { pool.stop(); }, "stop inside");
    ASSERT_EQ(stopper->future().wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(stopper->done());
  }
  auto owned = std::make_unique<task_pool>(log_, 2);
  gate posted;  // the pool may go only once no other thread is inside a call on it
  auto destroyer = owned->post_async_task(
      [&] {
        posted.wait();
        // Resetting owned runs the pool destructor on one of the pool's own threads; the future
        // below still becomes ready and owned ends up null.
        owned.reset();
      },
      "destroy inside");
  posted.open();
  ASSERT_EQ(destroyer->future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(owned, nullptr);
}

TEST_F(TaskPool, ThreadCountAboveTheSignedThirtyTwoBitRangeIsRefused) {
  // 2147483648 is one past the largest signed 32-bit value, and 18446744073709551615 is the
  // largest 64-bit value; both throw out_of_range.
  for (const std::uint64_t count : {std::uint64_t{2147483648u}, std::uint64_t{18446744073709551615u}}) {
    try {
      task_pool pool(log_, count);
      ADD_FAILURE() << count << " accepted";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "thread pool size");
    }
  }
  EXPECT_EQ(cap_->size(), 0u);
}

}  // namespace
