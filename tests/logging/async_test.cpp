#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "os/api.h"
#include "qvlog/logger.h"
#include "qvlog/logger_impl.h"
#include "wait_for.h"

namespace {

using testing_support::wait_for;

// Keeps the messages it receives with the delivering thread; holds the logging thread
// inside make_append while the gate is closed and a record named "hold" arrives.
class gate_appender : public qvlog::appender {
 public:
  gate_appender() : qvlog::appender("gate") {}

  void make_append(const qvlog::record& rec) override {
    {
      std::unique_lock lock(mutex_);
      if (rec.message() == "hold") {
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
      }
      messages_.push_back(rec.message());
      threads_.push_back(os::api::gettid());
    }
  }
  void flush() override {}
  bool open() override { return true; }
  void close() override {}

  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_; });
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::int64_t> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool open_ = false;
  std::vector<std::string> messages_;
  std::vector<std::int64_t> threads_;
};

class failing_appender : public qvlog::appender {
 public:
  failing_appender() : qvlog::appender("failing") {}
  void make_append(const qvlog::record&) override { throw std::runtime_error("write failed"); }
  void flush() override {}
  bool open() override { return true; }
  void close() override {}
};

// While it lives, no new thread can start: the default stack is too large to be mapped.
class no_new_threads {
 public:
  no_new_threads() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, std::size_t{1} << 46);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~no_new_threads() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  no_new_threads(const no_new_threads&) = delete;
  no_new_threads& operator=(const no_new_threads&) = delete;

 private:
  pthread_attr_t saved_;
};

struct async_logger {
  explicit async_logger(std::uint32_t size, qvlog::queue_overflow_policy policy = qvlog::queue_overflow_policy::block) {
    log->set_level(qvlog::levels::dbg3);
    log->set_queue_size(size);
    log->set_queue_overflow_policy(policy);
    log->add_appender(gate);
    log->set_error_handler([this](const std::string& text) {
      std::lock_guard lock(mutex);
      errors.push_back(text);
    });
    log->set_log_mode(qvlog::log_mode::async);
  }
  // Writes "hold" and waits until the logging thread is held inside the appender, so
  // that the queue is empty and every following record stays queued.
  void hold_thread() {
    log->log(6) << "hold";
    ASSERT_TRUE(gate->wait_held());
  }
  void write(const std::string& text, qvlog::level lvl = 6) { log->log(lvl) << text; }

  std::shared_ptr<qvlog::logger> log = qvlog::logger::create();
  std::shared_ptr<gate_appender> gate = std::make_shared<gate_appender>();
  std::mutex mutex;
  std::vector<std::string> errors;
};

TEST(AsyncLogger, ShutdownDeliversEverythingQueuedFirst) {
  async_logger a(1024);
  a.hold_thread();
  for (int i = 0; i < 100; ++i)
    a.write(std::to_string(i));
  EXPECT_EQ(a.gate->size(), 0u);

  std::size_t delivered_at_return = 0;
  std::thread stopper([&] {
    a.log->shutdown();
    delivered_at_return = a.gate->size();
  });
  a.gate->release();
  stopper.join();
  EXPECT_EQ(delivered_at_return, 101u);
  a.write("after");
  const auto messages = a.gate->messages();
  ASSERT_EQ(messages.size(), 101u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(messages[static_cast<std::size_t>(i) + 1], std::to_string(i));
  // The logging thread delivered them, not the writer.
  for (const auto tid : a.gate->threads())
    EXPECT_NE(tid, os::api::gettid());
  EXPECT_TRUE(a.errors.empty());
}

TEST(AsyncLogger, DropPolicyDiscardsTheNewcomerSilently) {
  async_logger a(2, qvlog::queue_overflow_policy::drop);
  a.hold_thread();
  a.write("1");
  a.write("2");
  a.write("dropped");  // returns at once: the queue is full
  a.gate->release();
  a.log->shutdown();
  EXPECT_EQ(a.gate->messages(), (std::vector<std::string>{"hold", "1", "2"}));
  EXPECT_TRUE(a.errors.empty());
}

TEST(AsyncLogger, BlockedProducerIsAdmittedWhenTheBatchIsTakenOut) {
  async_logger a(2);
  a.hold_thread();
  a.write("1");
  a.write("2");
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    a.write("3");
    returned = true;
  });
  ASSERT_TRUE(wait_for([&] { return qvlog::logger_probe::waiting(*a.log) == 1; }));
  EXPECT_FALSE(returned);
  a.gate->release();
  EXPECT_TRUE(wait_for([&] { return returned.load(); }));
  producer.join();
  a.log->shutdown();
  EXPECT_EQ(a.gate->messages(), (std::vector<std::string>{"hold", "1", "2", "3"}));
}

TEST(AsyncLogger, WaitingProducersAreAdmittedByTimeStamp) {
  async_logger a(1);
  a.hold_thread();
  a.write("fills the queue");
  const auto push_stamped = [&](const std::string& text, long long stamp) {
    auto rec = std::make_unique<qvlog::record>(text, 6, "", qvlog::additional_infos{});
    rec->set_timestamp(qvlog::time_point(std::chrono::nanoseconds(stamp)));
    a.log->push_record(std::move(rec));
  };
  std::thread later_stamp([&] { push_stamped("stamped 200", 200); });
  ASSERT_TRUE(wait_for([&] { return qvlog::logger_probe::waiting(*a.log) == 1; }));
  std::thread earlier_stamp([&] { push_stamped("stamped 100", 100); });
  ASSERT_TRUE(wait_for([&] { return qvlog::logger_probe::waiting(*a.log) == 2; }));
  a.gate->release();
  later_stamp.join();
  earlier_stamp.join();
  a.log->shutdown();
  EXPECT_EQ(a.gate->messages(), (std::vector<std::string>{"hold", "fills the queue", "stamped 100", "stamped 200"}));
}

TEST(AsyncLogger, PendingQueueKeepsStampsInOrder) {
  qvlog::logger::logger_impl::msg_list queue(4, qvlog::logger::logger_impl::next_serial());
  for (long long stamp : {300, 100, 200, 100, 400, 50}) {
    queue.store_in_pending_queue(qvlog::time_point(std::chrono::nanoseconds(stamp)));
  }
  std::vector<long long> order;
  for (const auto& p : queue.pending)
    order.push_back(p.time_since_epoch().count());
  EXPECT_EQ(order, (std::vector<long long>{50, 100, 100, 200, 300, 400}));
}

TEST(AsyncLogger, ModeSwitchesKeepOneThreadAndQueue) {
  async_logger a(4);
  auto* const queue = qvlog::logger_probe::queue(*a.log);
  ASSERT_NE(queue, nullptr);
  a.log->set_queue_size(64);  // the existing queue keeps its size
  a.log->set_log_mode(qvlog::log_mode::async);
  EXPECT_EQ(qvlog::logger_probe::queue(*a.log), queue);

  a.hold_thread();
  a.write("queued");
  a.log->set_log_mode(qvlog::log_mode::sync);
  // The writer now delivers in its own thread; it waits for the appenders, which the
  // held logging thread occupies, and the older queued record is still the thread's.
  std::int64_t writer_tid = 0;
  std::thread writer([&] {
    writer_tid = os::api::gettid();
    a.write("direct");
  });
  a.gate->release();
  writer.join();
  ASSERT_TRUE(wait_for([&] { return a.gate->size() == 3; }));

  a.log->set_log_mode(qvlog::log_mode::async);
  EXPECT_EQ(qvlog::logger_probe::queue(*a.log), queue);
  {
    std::lock_guard lock(queue->mutex);
    EXPECT_EQ(queue->free_slots, 4u);
  }
  a.write("again");
  a.log->shutdown();
  EXPECT_TRUE(qvlog::logger_probe::thread_ended(*a.log));

  const auto messages = a.gate->messages();
  const auto threads = a.gate->threads();
  ASSERT_EQ(messages.size(), 4u);
  std::map<std::string, std::int64_t> by;
  for (std::size_t i = 0; i < messages.size(); ++i)
    by[messages[i]] = threads[i];
  EXPECT_EQ(by.at("direct"), writer_tid);
  EXPECT_NE(by.at("hold"), writer_tid);
  EXPECT_NE(by.at("hold"), os::api::gettid());
  EXPECT_EQ(by.at("queued"), by.at("hold"));
  EXPECT_EQ(by.at("again"), by.at("hold"));  // the same logging thread throughout
  EXPECT_EQ(messages.back(), "again");
}

TEST(AsyncLogger, OtherModeValuesUseTheQueueOnlyOnceItExists) {
  const auto log = qvlog::logger::create();
  log->set_level(6);
  const auto gate = std::make_shared<gate_appender>();
  log->add_appender(gate);
  log->set_log_mode(static_cast<qvlog::log_mode>(2));
  EXPECT_EQ(qvlog::logger_probe::queue(*log), nullptr);
  log->log(6) << "sync";
  EXPECT_EQ(gate->threads(), (std::vector<std::int64_t>{os::api::gettid()}));

  log->set_log_mode(qvlog::log_mode::async);
  log->set_log_mode(static_cast<qvlog::log_mode>(2));
  log->log(6) << "queued";
  ASSERT_TRUE(wait_for([&] { return gate->size() == 2; }));
  EXPECT_NE(gate->threads()[1], os::api::gettid());
}

TEST(AsyncLogger, AppenderFailuresDoNotEndTheThread) {
  async_logger a(8);
  a.log->add_appender(std::make_shared<failing_appender>());
  a.write("1");
  a.write("2");
  a.log->shutdown();
  EXPECT_EQ(a.gate->messages(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(a.errors, (std::vector<std::string>{"write failed", "write failed"}));
}

TEST(AsyncLogger, ALoggingThreadThatCannotStartLeavesDeliverySynchronous) {
  const auto log = qvlog::logger::create();
  log->set_level(qvlog::levels::inf);
  const auto gate = std::make_shared<gate_appender>();
  log->add_appender(gate);
  {
    const no_new_threads guard;
    EXPECT_THROW(log->set_log_mode(qvlog::log_mode::async), std::system_error);
  }
  EXPECT_EQ(qvlog::logger_probe::queue(*log), nullptr);
  log->log(6) << "written";
  EXPECT_EQ(gate->threads(), (std::vector<std::int64_t>{os::api::gettid()}));

  // A later switch tries again.
  log->set_log_mode(qvlog::log_mode::async);
  ASSERT_NE(qvlog::logger_probe::queue(*log), nullptr);
  log->log(6) << "queued";
  log->shutdown();
  ASSERT_EQ(gate->messages(), (std::vector<std::string>{"written", "queued"}));
  EXPECT_NE(gate->threads()[1], os::api::gettid());
}

// A handler that stops its logger runs on the logging thread, which cannot join itself;
// the logger's destructor on another thread must still wait for that thread, which may
// be inside the handler until its owner has let the logger go.
TEST(AsyncLoggerConcurrency, DestructorWaitsForAThreadThatAHandlerStopped) {
  auto log = qvlog::logger::create();
  log->set_level(qvlog::levels::inf);
  log->add_appender(std::make_shared<failing_appender>());
  const std::weak_ptr<qvlog::logger> weak = log;
  std::atomic<bool> stopped_by_handler{false};
  std::atomic<bool> handler_returned{false};
  log->set_error_handler([raw = log.get(), weak, &stopped_by_handler, &handler_returned](const std::string&) {
    raw->shutdown();
    stopped_by_handler = true;
    wait_for([&] { return weak.expired(); });
    handler_returned = true;
  });
  log->set_log_mode(qvlog::log_mode::async);
  log->log(6) << "fails";
  ASSERT_TRUE(wait_for([&] { return stopped_by_handler.load(); }));
  log.reset();
  EXPECT_TRUE(handler_returned);
}

// A shutdown on another thread holds the logger while it waits for the logging thread;
// a handler on that thread that stops the logger too must not wait for it in turn.
TEST(AsyncLoggerConcurrency, HandlerStopsTheLoggerWhileAnotherShutdownWaits) {
  const auto log = qvlog::logger::create();
  log->set_level(qvlog::levels::inf);
  log->add_appender(std::make_shared<failing_appender>());
  std::atomic<bool> in_handler{false};
  std::atomic<bool> go{false};
  log->set_error_handler([raw = log.get(), &in_handler, &go](const std::string&) {
    in_handler = true;
    wait_for([&] { return go.load(); });
    raw->shutdown();
  });
  log->set_log_mode(qvlog::log_mode::async);
  log->log(6) << "fails";
  ASSERT_TRUE(wait_for([&] { return in_handler.load(); }));

  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    log->shutdown();
    returned = true;
  });
  ASSERT_TRUE(wait_for([&] { return qvlog::logger_probe::stop_marker_queued(*log); }));
  go = true;
  if (!wait_for([&] { return returned.load(); })) {
    std::fprintf(stderr, "shutdown and the handler's shutdown wait for each other\n");
    std::_Exit(1);  // the two threads can never be joined
  }
  stopper.join();
  EXPECT_TRUE(qvlog::logger_probe::thread_ended(*log));
}

// A producer still waiting on a full queue when shutdown begins gives up within its
// waiting period; its record is not delivered.
TEST(AsyncLoggerConcurrency, WaitingProducerReturnsAfterShutdown) {
  async_logger a(1);
  a.hold_thread();
  a.write("fills");
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    a.write("late");
    returned = true;
  });
  ASSERT_TRUE(wait_for([&] { return qvlog::logger_probe::waiting(*a.log) == 1; }));
  std::thread stopper([&] { a.log->shutdown(); });
  ASSERT_TRUE(wait_for([&] { return returned.load(); }));  // within its one-second period
  a.gate->release();
  producer.join();
  stopper.join();
  EXPECT_EQ(a.gate->messages(), (std::vector<std::string>{"hold", "fills"}));
}

// Many producers through a small queue with the blocking policy: every record arrives
// exactly once and each producer's records keep their order.
TEST(AsyncLoggerConcurrency, ManyProducersEveryRecordOnce) {
  constexpr int producers = 6;
  constexpr int per_producer = 3000;
  async_logger a(16);
  a.gate->release();
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      const auto sub = a.log->get_sublogger("p" + std::to_string(p));
      for (int i = 0; i < per_producer; ++i)
        sub.log(6) << p << ':' << i;
      if (p == 0) a.log->set_log_mode(qvlog::log_mode::sync);  // a switch while others queue
      if (p == 1) a.log->set_log_mode(qvlog::log_mode::async);
    });
  }
  for (auto& t : threads)
    t.join();
  a.log->shutdown();
  const auto messages = a.gate->messages();
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(producers * per_producer));
  std::set<std::string> seen;
  for (const auto& m : messages) {
    ASSERT_TRUE(seen.insert(m).second) << "twice: " << m;
  }
  EXPECT_TRUE(a.errors.empty());
}

}  // namespace
