/*
 * Tests the syncers' condition variable, counting semaphore and reader-writer lock, first from one
 * thread and then with threads contending. wait_for checks a condition until a time limit, so a
 * cross-thread check needs no fixed sleep.
 */
#include "qvlog/syncers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "wait_for.h"

namespace {

using namespace qvlog::runtime::syncers;
using testing_support::wait_for;

TEST(Syncers, CondvarTimedWaitAndWakeUps) {
  std::mutex m;
  condvar one(false, false);
  m.lock();
  // The mutex is held around the wait, as the waiting threads below also do; with no signal, a
  // zero timeout returns false.
  EXPECT_FALSE(one.wait(m, std::chrono::milliseconds(0)));
  m.unlock();

  // A broadcast wakes every waiter; a plain signal one at a time.
  for (const bool broadcast : {true, false}) {
    SCOPED_TRACE(broadcast ? "broadcast" : "one");
    condvar cv(false, broadcast);
    int waiting = 0;
    int woken = 0;
    bool go = false;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
      waiters.emplace_back([&] {
        std::lock_guard lock(m);
        ++waiting;
        // Looping on go means a wake-up only counts once go has been set under the mutex.
        while (!go)
          cv.wait(m);
        ++woken;
      });
    }
    ASSERT_TRUE(wait_for([&] {
      std::lock_guard lock(m);
      return waiting == 2;
    }));
    {
      std::lock_guard lock(m);
      go = true;
    }
    const auto all_woken = [&] {
      std::lock_guard lock(m);
      return woken == 2;
    };
    if (broadcast) {
      cv.signal();
      EXPECT_TRUE(wait_for(all_woken)) << "one broadcast woke one waiter";
    }
    // Each signal wakes at least one waiter; signal until both are up.
    while (!all_woken()) {
      cv.signal();
      wait_for(all_woken, std::chrono::milliseconds(200));
    }
    for (auto& t : waiters)
      t.join();
  }
}

TEST(Syncers, SemaphoreCounts) {
  // The semaphore starts with a count of two: two try_waits succeed and a third fails until a
  // post.
  semaphore sem(2);
  EXPECT_TRUE(sem.try_wait());
  EXPECT_TRUE(sem.try_wait());
  EXPECT_FALSE(sem.try_wait());
  sem.post();
  EXPECT_TRUE(sem.try_wait());

  const auto start = std::chrono::steady_clock::now();
  // No post is coming, so the 50 ms wait times out, returns false, and does so no earlier than 50
  // ms after it starts.
  EXPECT_FALSE(sem.wait(50));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

  std::thread poster([&] { sem.post(); });
  EXPECT_TRUE(sem.wait(60'000));
  poster.join();

  std::thread late_poster([&] {
    sem.post();
    sem.post();
  });
  sem.wait();
  sem.wait();
  late_poster.join();
  EXPECT_FALSE(sem.try_wait());
}

TEST(Syncers, RwlockStates) {
  rwlock lock;
  EXPECT_TRUE(lock.try_xlock());
  EXPECT_FALSE(lock.try_xlock());
  EXPECT_FALSE(lock.try_slock());
  lock.unlock();
  EXPECT_TRUE(lock.try_slock());
  EXPECT_TRUE(lock.try_slock());  // shared twice
  EXPECT_FALSE(lock.try_xlock());

  // A writer waits for both shared holds; a new reader gets in past the waiting writer.
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    lock.xlock();
    writer_in = true;
    lock.unlock();
  });
  lock.slock();
  // Three shared holds are out (two from try_slock, one from slock), so three unlocks are needed;
  // after two, the writer is still shut out.
  lock.unlock();
  lock.unlock();
  EXPECT_FALSE(writer_in);
  lock.unlock();
  EXPECT_TRUE(wait_for([&] { return writer_in.load(); }));
  writer.join();
  EXPECT_TRUE(lock.try_xlock());
  lock.unlock();
}

// Readers never see a half-made change, and writers exclude each other.
TEST(Syncers, RwlockExcludesWritersUnderLoad) {
  rwlock lock;
  long long a = 0;
  long long b = 0;  // always equal to a outside the exclusive hold
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        if ((i + t) % 3 == 0) {
          lock.xlock();
          ++a;
          ++b;
          lock.unlock();
        } else {
          lock.slock();
          if (a != b) ++mismatches;
          lock.unlock();
        }
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(mismatches, 0);
  // For each t, (i + t) % 3 == 0 holds for exactly 1000 of the 3000 values of i, so the six
  // threads make 6000 exclusive increments.
  EXPECT_EQ(a, 6000);
}

}  // namespace
