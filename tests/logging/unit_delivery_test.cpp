// A logger that delivers at work units only, as the library's does: a thread delivers its
// records at the end of a work unit (synchronously) and after the record it delivers; every
// other record goes to the logging thread, in the order its thread wrote it, and the writer
// never waits for an appender, whatever the appender does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvlog/logger.h"
#include "qvlog/work_unit.h"
#include "wait_for.h"

namespace {

using testing_support::wait_for;

struct delivered {
  std::string message;
  std::thread::id thread;
  bool delivering;  // qvlog::delivering_on_this_thread() inside the appender
};

// Keeps what it is handed; blocks in the delivery of "block" until open() is called, and
// writes "reply to <message>" from inside the delivery of a message starting with "ask".
class gate_appender : public qvlog::appender {
 public:
  explicit gate_appender(const qvlog::sink& out) : qvlog::appender("gate"), out_(out) {}

  void make_append(const qvlog::record& rec) override {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({rec.message(), std::this_thread::get_id(), qvlog::delivering_on_this_thread()});
    }
    if (rec.message() == "block") {
      std::unique_lock lock(mutex_);
      blocked_ = true;
      opened_.wait(lock, [this] { return open_; });
    }
    if (rec.message().rfind("ask", 0) == 0) out_.log(6) << "reply to " << rec.message();
  }
  void flush() override {}
  bool open() override { return true; }
  void close() override {}

  void open_gate() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  bool blocked() const {
    std::lock_guard lock(mutex_);
    return blocked_;
  }
  std::vector<delivered> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  const delivered* find(const std::string& message) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : seen_)
      if (d.message == message) return &d;
    return nullptr;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& d : seen_)
      out.push_back(d.message);
    return out;
  }

 private:
  const qvlog::sink& out_;
  mutable std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;     // guarded by mutex_
  bool blocked_ = false;  // guarded by mutex_
  std::vector<delivered> seen_;
};

void expect_or_exit(bool held, const char* what) {
  if (held) return;
  std::fprintf(stderr, "%s\n", what);
  std::_Exit(1);  // the threads can never be joined
}

struct unit_log {
  explicit unit_log(qvlog::log_mode mode, std::uint32_t queue_size = 1024) {
    log->set_queue_size(queue_size);  // read when the queue is made, below
    log->set_level(qvlog::levels::dbg3);
    log->set_log_mode(mode);
    log->set_unit_delivery(true);
    log->add_appender(app);
  }
  std::shared_ptr<qvlog::logger> log = qvlog::logger::create();
  std::shared_ptr<gate_appender> app = std::make_shared<gate_appender>(*log);
};

class UnitDelivery : public ::testing::TestWithParam<qvlog::log_mode> {};

// Where each record is delivered: a work unit's records at its end (on its thread
// synchronously; a nested unit's with them), a record written outside one on the logging
// thread, an appender's reply after the record it answers, on the delivering thread.
TEST_P(UnitDelivery, ThreadsDeliverAtTheEndOfAWorkUnitAndHandEverythingElseOver) {
  unit_log l(GetParam());
  const bool sync = GetParam() == qvlog::log_mode::sync;

  std::thread::id caller;
  std::thread call([&] {
    caller = std::this_thread::get_id();
    const qvlog::work_unit unit;
    l.log->log(6) << "in a call 1";
    {
      const qvlog::work_unit nested;  // the outermost unit decides
      l.log->log(6) << "ask in a call";
    }
    l.log->log(6) << "in a call 2";
    EXPECT_TRUE(l.app->seen().empty());
  });
  call.join();
  expect_or_exit(wait_for([&] { return l.app->seen().size() == 4; }), "the call's records never came");
  // The reply comes after the record it answers (synchronously also after those the call wrote
  // before it, as every record written while delivering does).
  auto messages = l.app->messages();
  const auto reply = std::find(messages.begin(), messages.end(), "reply to ask in a call");
  ASSERT_NE(reply, messages.end());
  EXPECT_GT(reply - messages.begin(), 1);
  messages.erase(reply);
  EXPECT_EQ(messages, (std::vector<std::string>{"in a call 1", "ask in a call", "in a call 2"}));
  for (const auto& d : l.app->seen()) {
    EXPECT_EQ(d.thread == caller, sync) << d.message;
    EXPECT_TRUE(d.delivering) << d.message;
  }

  std::thread::id writer;
  std::thread library_thread([&] {
    writer = std::this_thread::get_id();
    l.log->log(6) << "outside a call";
    l.log->log(6) << "ask outside a call";
  });
  library_thread.join();
  expect_or_exit(wait_for([&] { return l.app->seen().size() == 7; }), "the handed-over records never came");
  const auto seen = l.app->seen();
  EXPECT_EQ(seen[4].message, "outside a call");
  EXPECT_EQ(seen[5].message, "ask outside a call");
  EXPECT_EQ(seen[6].message, "reply to ask outside a call");
  for (std::size_t i = 4; i < seen.size(); ++i) {
    EXPECT_NE(seen[i].thread, writer) << seen[i].message;
    EXPECT_EQ(seen[i].thread, seen[4].thread) << seen[i].message;
  }
  EXPECT_FALSE(qvlog::delivering_on_this_thread());
}

// A thread that writes outside a work unit (as the library's threads do, a lock held) goes on
// while an appender blocks, even when the queue is full; nothing is lost, each thread's
// records come in the order written, and drain() returns once all are delivered.
TEST_P(UnitDelivery, AWriterNeverWaitsForAnAppender) {
  unit_log l(GetParam(), 4);
  auto& log = *l.log;
  auto& app = *l.app;

  log.log(6) << "block";
  expect_or_exit(wait_for([&] { return app.blocked(); }), "the appender never blocked");
  constexpr int per_thread = 2000;
  std::atomic<int> finished{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i)
        log.log(6) << t << " " << i;
      ++finished;
    });
  expect_or_exit(wait_for([&] { return finished.load() == 3; }), "a writer waits for the blocked appender");
  EXPECT_TRUE(app.blocked());
  EXPECT_EQ(app.seen().size(), 1u);
  for (auto& w : writers)
    w.join();
  app.open_gate();
  log.drain();
  const auto messages = app.messages();
  ASSERT_EQ(messages.size(), 1u + 3 * per_thread);
  std::vector<int> next(3, 0);
  for (std::size_t i = 1; i < messages.size(); ++i) {
    const int t = messages[i][0] - '0';
    ASSERT_EQ(messages[i], std::to_string(t) + " " + std::to_string(next[t])) << i;
    ++next[t];
  }
}

// drain() from inside a delivery on the logging thread returns at once instead of waiting
// for itself; from another thread it waits for what was queued before it.
TEST_P(UnitDelivery, DrainFromTheLoggingThreadReturns) {
  unit_log l(GetParam());
  std::atomic<bool> drained_inside{false};
  struct draining : qvlog::appender {
    draining(qvlog::logger& log, std::atomic<bool>& done) : qvlog::appender("draining"), log_(log), done_(done) {}
    void make_append(const qvlog::record& rec) override {
      if (rec.message() != "drain") return;
      log_.drain();
      done_ = true;
    }
    void flush() override {}
    bool open() override { return true; }
    void close() override {}
    qvlog::logger& log_;
    std::atomic<bool>& done_;
  };
  l.log->add_appender(std::make_shared<draining>(*l.log, drained_inside));
  l.log->log(6) << "drain";
  expect_or_exit(wait_for([&] { return drained_inside.load(); }), "drain() on the logging thread waits for itself");
  for (int i = 0; i < 100; ++i)
    l.log->log(6) << "record " << i;
  l.log->drain();
  EXPECT_NE(l.app->find("record 99"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(LogModes, UnitDelivery, ::testing::Values(qvlog::log_mode::sync, qvlog::log_mode::async),
                         [](const auto& info) { return info.param == qvlog::log_mode::sync ? "sync" : "async"; });

}  // namespace
