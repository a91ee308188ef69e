#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "pool_test_support.h"
#include "task-pool/task-pool.h"

namespace {

using namespace std::chrono_literals;
using cloud::velkit::task_pool;
using cloud::velkit::timer_task;
using pool_test::gate;
using testing_support::wait_for;

class TimerTask : public pool_test::with_log {
 protected:
  bool ended(const std::string& name) const { return logged("task-pool.cpp", "task " + name + " expired, skip"); }
};

TEST_F(TimerTask, OneShotRunsOnceWithItsDelayLogged) {
  struct delay_case {
    std::chrono::nanoseconds delay;
    std::string logged_ms;
  };
  const std::vector<delay_case> cases = {
      {0ns, "0ms"},
      {999'999ns, "0ms"},
      {1'999'999ns, "1ms"},
      {-5ms, "-5ms"},
      {std::chrono::nanoseconds::min(), "-9223372036854ms"},
  };
  task_pool pool(log_, 2);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "once " + std::to_string(i);
    std::atomic<int> runs{0};
    auto task = pool.post_timer_task([&runs] { ++runs; }, name, cases[i].delay, false);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(wait_for([&] { return runs == 1; })) << name;
    task->expire();  // after its run: nothing pending, nothing logged
    EXPECT_EQ(lines_of("task-pool.cpp"),
              (std::vector<std::string>{"timer task " + name + " posted with delay: " + cases[i].logged_ms,
                                        "task " + name + " started"}));
    EXPECT_EQ(level_of("task " + name + " started"), qvlog::levels::dbg);
    task.reset();
    cap_->clear();
  }
}

TEST_F(TimerTask, RepeatingRunsOneDelayAfterThePreviousRunEndedAndNeverOverlaps) {
  constexpr auto delay = 2ms;
  task_pool pool(log_, 4);
  std::mutex mutex;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> runs;
  std::atomic<bool> running{false};
  std::atomic<bool> overlapped{false};
  auto task = pool.post_timer_task(
      [&] {
        if (running.exchange(true)) overlapped = true;
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(3ms);  // the work outlasts the delay
        {
          std::lock_guard lock(mutex);
          runs.emplace_back(start, std::chrono::steady_clock::now());
        }
        running = false;
      },
      "repeat", delay, true);
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(mutex);
    return runs.size() >= 4;
  }));
  task->expire();
  ASSERT_TRUE(wait_for([&] { return ended("repeat"); }));

  std::lock_guard lock(mutex);
  EXPECT_FALSE(overlapped);
  for (std::size_t i = 1; i < runs.size(); ++i)
    EXPECT_GE(runs[i].first - runs[i - 1].second, delay) << i;
  EXPECT_EQ(count_of("task-pool.cpp", "task repeat started"), runs.size());
  EXPECT_GE(count_of("task-pool.cpp", "repost repeating task repeat with 2 ms delay"), runs.size() - 1);
  // Nothing runs after the skip (the cancel line of expire() may come after it).
  const auto lines = lines_of("task-pool.cpp");
  const auto skip = std::find(lines.begin(), lines.end(), "task repeat expired, skip");
  EXPECT_EQ(std::count(skip, lines.end(), "task repeat started"), 0);
}

TEST_F(TimerTask, RepeatingWithZeroDelayIsRefused) {
  task_pool pool(log_, 1);
  int runs = 0;
  std::function<void()> work = [&runs] { ++runs; };
  EXPECT_EQ(pool.post_timer_task(std::move(work), "busy", 0ns, true), nullptr);
  EXPECT_EQ(lines_of("task-pool.cpp"), std::vector<std::string>{"repeating timer task busy posted with zero delay"});
  EXPECT_EQ(level_of("repeating timer task busy posted with zero delay"), qvlog::levels::err);
  ASSERT_TRUE(work);  // the refused work is left to its owner
  work();
  EXPECT_EQ(runs, 1);
}

TEST_F(TimerTask, ExpireBeforeTheFirstRunCancelsOnce) {
  task_pool pool(log_, 2);
  std::atomic<bool> ran{false};
  auto task = pool.post_timer_task([&] { ran = true; }, "later", 1h, false);
  task->expire();
  task->expire();
  ASSERT_TRUE(wait_for([&] { return ended("later"); }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(count_of("task-pool.cpp", "later task premature canceled"), 1u);
  EXPECT_EQ(count_of("task-pool.cpp", "task later expired, skip"), 1u);
}

TEST_F(TimerTask, ExpireFromAnotherThreadWhileTheFunctionRunsReturnsAtOnce) {
  task_pool pool(log_, 2);
  gate blocker;
  std::atomic<int> runs{0};
  std::atomic<bool> started{false};
  auto task = pool.post_timer_task(
      [&] {
        started = true;
        blocker.wait();
        ++runs;
      },
      "busy", 1ms, true);
  ASSERT_TRUE(wait_for([&] { return started.load(); }));
  auto expiring = std::async(std::launch::async, [&] { task->expire(); });
  ASSERT_EQ(expiring.wait_for(20s), std::future_status::ready);  // did not wait for the function
  blocker.open();
  ASSERT_TRUE(wait_for([&] { return ended("busy"); }));
  EXPECT_EQ(runs, 1);
  // The run in progress completes and is reposted once; that wait ends the task.
  EXPECT_EQ(lines_of("task-pool.cpp"),
            (std::vector<std::string>{"timer task busy posted with delay: 1ms", "task busy started",
                                      "repost repeating task busy with 1 ms delay", "task busy expired, skip"}));
}

TEST_F(TimerTask, ExpireFromInsideTheFunctionEndsTheTaskAfterOneRepost) {
  task_pool pool(log_, 2);
  std::promise<std::weak_ptr<timer_task>> self;
  std::atomic<int> runs{0};
  auto task = pool.post_timer_task(
      [&runs, me = self.get_future().share()] {
        me.get().lock()->expire();
        ++runs;
      },
      "self", 1ms, true);
  self.set_value(task);
  ASSERT_TRUE(wait_for([&] { return ended("self"); }));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(lines_of("task-pool.cpp"),
            (std::vector<std::string>{"timer task self posted with delay: 1ms", "task self started",
                                      "repost repeating task self with 1 ms delay", "task self expired, skip"}));
}

TEST_F(TimerTask, FailingFunctionsAreLoggedAndKeepTheirSchedule) {
  struct failure_case {
    std::string name;
    std::function<void()> work;
    std::string line;
  };
  std::vector<failure_case> cases;
  cases.push_back({"std", [] { throw std::runtime_error("bad"); }, "timer task std failed: bad"});
  cases.push_back({"int", [] { throw 5; }, "timer task int failed with unknown exception"});
  cases.push_back({"empty", nullptr, "timer task empty failed: bad_function_call"});
  task_pool pool(log_, 3);
  std::vector<std::shared_ptr<timer_task>> tasks;
  for (auto& c : cases)
    tasks.push_back(pool.post_timer_task(std::move(c.work), c.name, 1ms, true));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(wait_for([&] { return count_of("task-pool.cpp", cases[i].line) >= 2; })) << cases[i].line;
    EXPECT_EQ(level_of(cases[i].line), qvlog::levels::err);
    tasks[i]->expire();
    ASSERT_TRUE(wait_for([&] { return ended(cases[i].name); }));
  }
}

// A delay beyond the clock's range waits for ever instead of wrapping into the past.
TEST_F(TimerTask, HugeDelaySaturatesInsteadOfFiringAtOnce) {
  task_pool pool(log_, 1);
  std::atomic<bool> huge_ran{false};
  std::atomic<bool> marker_ran{false};
  auto huge = pool.post_timer_task([&] { huge_ran = true; }, "huge", std::chrono::nanoseconds::max(), true);
  pool.post_timer_task([&] { marker_ran = true; }, "marker", 0ns, false);  // handle dropped: still runs
  ASSERT_TRUE(wait_for([&] { return marker_ran.load(); }));
  EXPECT_FALSE(huge_ran);
  EXPECT_TRUE(logged("task-pool.cpp", "timer task huge posted with delay: 9223372036854ms"));
  huge->expire();
  ASSERT_TRUE(wait_for([&] { return ended("huge"); }));
  EXPECT_FALSE(huge_ran);
}

TEST_F(TimerTask, DestroyingThePoolReleasesPendingTasks) {
  std::weak_ptr<timer_task> watch;
  {
    task_pool pool(log_, 2);
    watch = pool.post_timer_task([] {}, "pending", 1h, true);
    EXPECT_FALSE(watch.expired());  // the pending wait holds it
  }
  EXPECT_TRUE(watch.expired());
}

// An owner may still hold its task when the pool goes: expiring and dropping the task
// afterwards, in either order, touches nothing of the pool (AddressSanitizer checks it).
TEST_F(TimerTask, TasksOutliveTheirPoolSafely) {
  struct outlive_case {
    const char* name;
    bool repeating;
    bool ran_before;
    bool expire_after;
  };
  const std::vector<outlive_case> cases = {
      {"pending one-shot, expired then dropped", false, false, true},
      {"pending one-shot, dropped", false, false, false},
      {"pending repeating, expired then dropped", true, false, true},
      {"ended one-shot, expired then dropped", false, true, true},
      {"waiting repeating, expired then dropped", true, true, true},
      {"waiting repeating, dropped", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<timer_task> task;
    std::atomic<int> runs{0};
    {
      task_pool pool(log_, 2);
      const auto delay = c.ran_before ? std::chrono::nanoseconds(1ms) : std::chrono::nanoseconds(1h);
      task = pool.post_timer_task([&runs] { ++runs; }, c.name, delay, c.repeating);
      ASSERT_NE(task, nullptr);
      if (c.ran_before) {
        ASSERT_TRUE(wait_for([&] { return runs >= 1; }));
      }
    }
    const int runs_at_end = runs.load();
    if (c.expire_after) {
      task->expire();
      task->expire();
    }
    task.reset();
    EXPECT_EQ(runs.load(), runs_at_end);
  }

  // A pool destroyed by one of its own tasks hands the joining to another thread; its
  // tasks' owners may expire and drop them meanwhile.
  for (int round = 0; round < 20; ++round) {
    auto pool = std::make_unique<task_pool>(log_, 2);
    std::vector<std::shared_ptr<timer_task>> tasks;
    for (int i = 0; i < 8; ++i)
      tasks.push_back(pool->post_timer_task([] {}, "owned " + std::to_string(i), i % 2 == 0 ? 1h : 1ms, true));
    std::promise<void> destroyed;
    // The task deletes the pool only once post_async_task has returned: a pool deleted while
    // a call on it is still under way would be the caller's fault, not the pool's.
    std::promise<void> posted;
    std::shared_future<void> post_returned = posted.get_future().share();
    auto* raw = pool.release();
    raw->post_async_task(
        [raw, &destroyed, post_returned] {
          post_returned.wait();
          delete raw;
          destroyed.set_value();
        },
        "destroy the pool");
    posted.set_value();
    destroyed.get_future().wait();
    for (auto& t : tasks) {
      t->expire();
      t.reset();
    }
  }
}

}  // namespace
