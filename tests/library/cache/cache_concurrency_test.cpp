// Lookups, adds, invalidations, size changes, shrinks and expiry runs of both caches from
// many threads at once (for the thread sanitizer), then the caches destroyed while their
// tasks are still queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/lru-cache.h"
#include "cache_fixture.h"
#include "capture/calling_appender.h"
#include "qvlog/logger.h"
#include "qvlog/work_unit.h"
#include "wait_for.h"

namespace {

using namespace cache_testing;
using cloud::velkit::cache_invalidation_info;
using cloud::velkit::virus_type;

class CacheConcurrency : public cache_test {
 protected:
  qvlog::sublogger quiet_url_log_ = cap_->sublogger("url_cache", qvlog::levels::wrn);
  qvlog::sublogger quiet_detect_log_ = cap_->sublogger("detect_cache", qvlog::levels::wrn);
  cloud::velkit::task_pool workers_{pool_log_, 4};
};

TEST_F(CacheConcurrency, EverythingAtOnce) {
  change_cache_table([](fs::CacheT& t) {
    t.check_expiry_task_period_s = 1;
    t.url_cache_expiry_period_s = 1;
    t.detects_cache_expiry_period_s = 1;
  });
  set_url_sizes(200, 150, 300);
  set_detect_sizes(200, 150);
  auto urls = std::make_shared<cloud::velkit::url_cache_impl>(quiet_url_log_, hub_, workers_);
  auto detects = std::make_shared<cloud::velkit::detects_cache_impl>(quiet_detect_log_, hub_, workers_);

  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i)
    texts.push_back("http://h" + std::to_string(i % 23) + ".example/p" + std::to_string(i % 7) +
                    "/q?x=" + std::to_string(i));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> clock{1};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      for (unsigned round = 0; !stop.load(); ++round) {
        const std::string& text = texts[random() % texts.size()];
        const auto uri = parse(text);
        const std::string key = cloud::velkit::url_tools::hash_url(uri);
        if (urls->find(key, uri)) {
          hits.fetch_add(1);
        } else {
          urls->add(key, cloud::velkit::url_tools::digest_url(uri), {0, random() % 2 ? 0u : 1u});
        }
        const std::string hash = "hash" + std::to_string(random() % 300);
        if (!detects->find(hash)) detects->add(hash, {virus_type::clean, "n"});
        if (round % 64 == 0) {
          cache_invalidation_info url_info{round % 1024 == 0, clock.fetch_add(1), {key, "x" + std::to_string(round)}};
          urls->invalidate_cache(url_info);
          cache_invalidation_info detect_info{false, clock.fetch_add(1), {hash}};
          detects->invalidate_cache(detect_info);
        }
        if (t == 0 && round % 500 == 0) {
          set_url_sizes(200 + round % 50, 150, 300);
          set_detect_sizes(200, 100 + round % 50);
        }
        if (t == 1 && round % 2000 == 0) urls->clear();
        (void)urls->size();
        (void)detects->size();
      }
    });
  }
  // Until the expiry task of both caches has run at least once.
  EXPECT_TRUE(testing_support::wait_for(
      [&] {
        return cap_->contains("task url_cache_remove_expired started") &&
               cap_->contains("task detect_cache_remove_expired started");
      },
      std::chrono::seconds(60)));
  stop = true;
  for (auto& thread : threads)
    thread.join();
  EXPECT_GT(hits.load(), 0u);
  EXPECT_LE(detects->size(), 300u);
  for (const auto& text : cap_->texts_up_to(qvlog::levels::err))
    ADD_FAILURE() << text;
  // Destroyed with their tasks still queued: they end as designed, nothing crashes.
  for (int i = 0; i < 50; ++i)
    urls->add("late" + std::to_string(i), 0, {0, 0});
  urls.reset();
  detects.reset();
  workers_.stop();
}

// The stores' lock lets a writer in while readers keep taking it shared. Each reader holds
// it until another reader holds it too (or 300 ms have passed), so a lock that admits
// new readers past a waiting writer is never free of readers and the writer starves.
TEST(StoreLock, AWriterGetsInWhileReadersOverlap) {
  using namespace std::chrono_literals;
  cloud::velkit::lru_cache<int>::mutex_type mutex;
  std::atomic<int> holders{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock lock(mutex);
        holders.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + 300ms;
        while (holders.load() < 2 && !stop.load() && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        holders.fetch_sub(1);
      }
    });
  }
  ASSERT_TRUE(testing_support::wait_for([&] { return holders.load() > 0; }));
  std::atomic<int> writes{0};
  std::thread writer([&] {
    for (int i = 0; i < 5; ++i) {
      std::unique_lock lock(mutex);
      writes.fetch_add(1);
    }
  });
  EXPECT_TRUE(testing_support::wait_for([&] { return writes.load() == 5; }));
  stop = true;
  for (auto& reader : readers)
    reader.join();
  writer.join();
}

// The store's lock, with a way for a test to see that a writer waits for it: while it is
// held shared, a reader that asks without waiting is turned away only when a writer waits.
class observed_lock : public cloud::velkit::writer_preferring_mutex {
 public:
  observed_lock() { latest = this; }
  bool writer_waits() {
    if (!try_lock_shared()) return true;
    unlock_shared();
    return false;
  }
  static inline observed_lock* latest = nullptr;  // the lock of the store the test made last
};

// A log handler looks an item up from the first line that a store operation writes (in both
// log modes), the expiry walk's while a writer waits for the store: the look-up finds the
// item instead of waiting for ever behind the writer (which waits for the walk) or failing on
// the lock that its own thread holds. The log delivers as the library's does: at the end of
// a call (the operation made inside one, as from the embedding program's thread) and on its
// own thread for every other line (the operation made outside one, as on a pool thread).
TEST(StoreLock, ALookUpFromTheStoresLogLines) {
  using store = cloud::velkit::lru_cache<int, observed_lock>;
  const struct {
    const char* what;
    const char* line;
    bool writer;  // a writer comes and waits for the store first
    std::function<void(store&)> operation;
  } cases[] = {
      {"expiry walk", "item is up to date: ", true,
       [](store& s) { s.remove_expired(store::clock::now() - std::chrono::hours(1)); }},
      {"expiry removal", "item expired: old", false,
       [](store& s) { s.remove_expired(s.get_item_info("old")->insertion_time); }},
      {"shrink", "remove item from cache: old", false, [](store& s) { s.shrink_to_size(1); }},
      {"removal", "remove item from cache: old", false, [](store& s) { s.remove_item("old"); }},
      {"batch removal", "remove item from cache: old", false, [](store& s) { s.remove_items({"old"}); }},
  };
  for (const auto mode : {qvlog::log_mode::sync, qvlog::log_mode::async})
    for (const bool in_call : {false, true})
      for (const auto& c : cases) {
        const auto log = qvlog::logger::create();
        log->set_level(qvlog::levels::dbg3);
        log->set_log_mode(mode);
        log->set_unit_delivery(true);
        const qvlog::sublogger sub = log->get_sublogger("url_cache");
        store cache(sub);
        observed_lock& lock = *observed_lock::latest;
        cache.add_item("old", 1);
        const auto old_inserted = cache.get_item_info("old")->insertion_time;
        while (store::clock::now() <= old_inserted) {
        }
        cache.add_item("keep", 2);

        std::atomic<bool> looked_up{false};
        std::optional<int> found;
        std::string failure;
        std::atomic<bool> written{false};
        std::thread writer;
        log->add_appender(std::make_shared<testing_support::calling_appender>([&](const qvlog::record& rec) {
          if (looked_up.load() || rec.message().find(c.line) == std::string::npos) return;
          if (c.writer) {
            writer = std::thread([&] {
              cache.add_item("new", 3);
              written = true;
            });
            ASSERT_TRUE(testing_support::wait_for([&] { return written.load() || lock.writer_waits(); }));
          }
          try {
            found = cache.get_item("keep");
          } catch (const std::exception& e) {
            failure = e.what();
          }
          looked_up = true;
        }));

        std::atomic<bool> done{false};
        std::thread worker([&] {
          if (in_call) {
            const qvlog::work_unit call;
            c.operation(cache);
          } else {
            c.operation(cache);
          }
          done = true;
        });
        if (!testing_support::wait_for([&] { return done.load() && looked_up.load(); })) {
          std::fprintf(stderr,
                       "%s (log mode %d, in a call: %d): the look-up from its log line and the store wait for "
                       "each other\n",
                       c.what, static_cast<int>(mode), in_call ? 1 : 0);
          std::_Exit(1);  // the threads can never be joined
        }
        worker.join();
        if (writer.joinable()) writer.join();
        log->shutdown();
        EXPECT_EQ(found, std::optional<int>(2))
            << c.what << " (log mode " << static_cast<int>(mode) << ", in a call: " << in_call << "): " << failure;
      }
}

}  // namespace
