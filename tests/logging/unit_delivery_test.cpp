// A logger that delivers at work units only, as the library's does: a thread delivers its
// records at the end of a work unit (synchronously) and after the record it delivers; every
// other record goes to the logging thread, in the order its thread wrote it, and the writer
// never waits for an appender, whatever the appender does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qvlog/logger.h"
#include "qvlog/logger_impl.h"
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
    if (rec.message() == "fail") throw std::runtime_error("failed");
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
// while an appender blocks, even when the queue is full; nothing is lost unnoticed: the queue
// keeps twice its size, each thread's records in the order written, and one line that follows
// them counts the rest; drain() returns once all are delivered.
TEST_P(UnitDelivery, AWriterNeverWaitsForAnAppender) {
  constexpr std::uint32_t size = 4;
  unit_log l(GetParam(), size);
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
  ASSERT_EQ(messages.size(), 1u + 2 * size + 1);
  std::vector<int> next(3, 0);
  for (std::size_t i = 1; i <= 2 * size; ++i) {
    const int t = messages[i][0] - '0';
    ASSERT_EQ(messages[i], std::to_string(t) + " " + std::to_string(next[t])) << i;
    ++next[t];
  }
  EXPECT_EQ(messages.back(),
            "dropped " + std::to_string(3 * per_thread - 2 * size) + " log records: the log queue was full");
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

// Holds up the logging thread outside every lock of its logger: the record "fail" makes the
// appender throw, and the logger's error handler, which the logging thread calls once the
// delivery is over, waits until open().
class error_gate {
 public:
  explicit error_gate(qvlog::logger& log) {
    log.set_error_handler([this](const std::string&) {
      std::unique_lock lock(mutex_);
      waiting_ = true;
      opened_.wait(lock, [this] { return open_; });
    });
  }
  bool waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable opened_;
  bool waiting_ = false;  // guarded by mutex_
  bool open_ = false;     // guarded by mutex_
};

// A thread's records queued in asynchronous mode come before those it writes after a switch to
// synchronous mode: until the logging thread has delivered them, the later ones go to it too.
// Then the thread delivers its records itself again. Before, the first record after the switch
// was delivered at once, ahead of the queued ones.
TEST(UnitDeliveryModeSwitch, ToSynchronousModeKeepsEachThreadsOrder) {
  unit_log l(qvlog::log_mode::async);
  error_gate gate(*l.log);
  l.log->log(6) << "fail";
  expect_or_exit(wait_for([&] { return gate.waiting(); }), "the logging thread never reached the error handler");
  {
    const qvlog::work_unit unit;
    for (const char* m : {"a1", "a2", "a3"})
      l.log->log(6) << m;
  }
  l.log->set_log_mode(qvlog::log_mode::sync);
  {
    const qvlog::work_unit unit;
    l.log->log(6) << "b1";
  }
  EXPECT_EQ(l.app->find("b1"), nullptr) << "delivered ahead of the records queued before";
  gate.open();
  l.log->drain();
  EXPECT_EQ(l.app->messages(), (std::vector<std::string>{"fail", "a1", "a2", "a3", "b1"}));
  {
    const qvlog::work_unit unit;
    l.log->log(6) << "c1";
  }
  const delivered* c1 = l.app->find("c1");
  ASSERT_NE(c1, nullptr);
  EXPECT_EQ(c1->thread, std::this_thread::get_id());
}

// A logging thread never waits for room in another logger's queue: the record that an
// appender run by the second logger's thread writes to the first, whose queue is full and
// whose thread is held up, goes beyond the queue's size, and the second logger's thread goes on.
// Before, it waited for room there, as long as the first logger's thread was held up.
TEST(UnitDeliveryAcrossLoggers, ALoggingThreadNeverWaitsForRoomInAnotherQueue) {
  unit_log first(qvlog::log_mode::async, 1);
  error_gate gate(*first.log);
  first.log->log(6) << "fail";
  expect_or_exit(wait_for([&] { return gate.waiting(); }), "the logging thread never reached the error handler");
  first.log->log(6) << "fills the queue";

  unit_log second(qvlog::log_mode::async, 1);
  struct writing_to_first : qvlog::appender {
    explicit writing_to_first(const qvlog::sink& out) : qvlog::appender("to first"), out_(out) {}
    void make_append(const qvlog::record& rec) override {
      if (rec.message() == "ask first") out_.log(6) << "from the second logger's thread";
    }
    void flush() override {}
    bool open() override { return true; }
    void close() override {}
    const qvlog::sink& out_;
  };
  second.log->add_appender(std::make_shared<writing_to_first>(*first.log));
  second.log->log(6) << "ask first";
  second.log->log(6) << "then this";
  const bool went_on = wait_for([&] { return second.app->find("then this") != nullptr; }, std::chrono::seconds(10));
  EXPECT_TRUE(went_on) << "the second logger's thread waits for room in the first logger's queue";
  gate.open();
  first.log->drain();
  second.log->drain();
  EXPECT_EQ(first.app->messages(),
            (std::vector<std::string>{"fail", "fills the queue", "from the second logger's thread"}));
}

// Inside a work unit, what a thread writes for others' work (work_for_others) goes to the
// logging thread at once, in both modes, while the unit's own records wait for its end.
// Before, the unit held them all.
TEST_P(UnitDelivery, RecordsWrittenForOthersGoToTheLoggingThread) {
  unit_log l(GetParam());
  const bool sync = GetParam() == qvlog::log_mode::sync;
  {
    const qvlog::work_unit unit;
    l.log->log(6) << "own 1";
    {
      const qvlog::work_for_others others;
      l.log->log(6) << "theirs";
    }
    l.log->log(6) << "own 2";
    expect_or_exit(wait_for([&] { return l.app->find("theirs") != nullptr; }, std::chrono::seconds(10)),
                   "a record written for others waits for the end of the unit");
    EXPECT_EQ(l.app->find("own 1"), nullptr);
  }
  l.log->drain();
  const delivered* theirs = l.app->find("theirs");
  const delivered* own = l.app->find("own 2");
  ASSERT_NE(own, nullptr);
  EXPECT_NE(theirs->thread, std::this_thread::get_id());
  EXPECT_EQ(own->thread == std::this_thread::get_id(), sync);
}

// Which asynchronous loggers a thread has queued records through before it writes through a
// synchronous one: loggers kept with their records delivered, loggers released, loggers whose
// logging thread is held up (their records still wait).
struct used_loggers {
  const char* name;
  int kept;
  int released;
  int held_up;
};

void PrintTo(const used_loggers& used, std::ostream* out) {
  *out << used.name;
}

void write_in_unit(const qvlog::logger& log, const std::string& text) {
  const qvlog::work_unit unit;
  log.log(6) << text;
}

// A logger whose logging thread can be held up where its appenders are free (error_gate), so
// that a thread delivering its records itself does not wait for it.
struct gated_log {
  explicit gated_log(qvlog::log_mode mode) : l(mode), gate(*l.log) {}
  void hold_up() {
    l.log->log(6) << "fail";  // outside a work unit: to the logging thread
    expect_or_exit(wait_for([&] { return gate.waiting(); }), "the logging thread never reached the error handler");
  }
  unit_log l;
  error_gate gate;
};

class ThreadMarks : public ::testing::TestWithParam<used_loggers> {};

// However many asynchronous loggers a thread has queued records through, its records through a
// synchronous logger are delivered on the thread at the end of the work unit, also while that
// logger's thread is busy with other threads' records. Before, from the fifth asynchronous
// logger on, they went to the busy logging thread for good.
TEST_P(ThreadMarks, NeverTakeSynchronousDeliveryAwayFromAThread) {
  const used_loggers used = GetParam();
  gated_log sync_log(qvlog::log_mode::sync);
  sync_log.hold_up();
  std::vector<std::unique_ptr<gated_log>> async_logs;
  for (int i = 0; i < used.held_up + used.kept; ++i) {
    async_logs.push_back(std::make_unique<gated_log>(qvlog::log_mode::async));
    if (i < used.held_up) async_logs.back()->hold_up();
  }

  std::thread call([&] {  // a thread of its own: a thread's marks last as long as it
    // Released loggers and kept ones alternate, as a program's clients come and go.
    std::size_t next_kept = 0;
    for (int released = 0; released < used.released || next_kept < async_logs.size();) {
      if (next_kept < async_logs.size()) write_in_unit(*async_logs[next_kept++]->l.log, "queued");
      if (released < used.released) {
        unit_log l(qvlog::log_mode::async);
        write_in_unit(*l.log, "queued");
        ++released;
      }
    }
    for (std::size_t i = static_cast<std::size_t>(used.held_up); i < async_logs.size(); ++i)
      async_logs[i]->l.log->drain();
    write_in_unit(*sync_log.l.log, "synchronous");
    const delivered* d = sync_log.l.app->find("synchronous");
    ASSERT_NE(d, nullptr) << "the unit ended before its record was delivered";
    EXPECT_EQ(d->thread, std::this_thread::get_id());
  });
  call.join();
  sync_log.gate.open();
  for (auto& l : async_logs)
    l->gate.open();
}

INSTANTIATE_TEST_SUITE_P(Used, ThreadMarks,
                         ::testing::Values(used_loggers{"five_kept", 5, 0, 0}, used_loggers{"eight_released", 0, 8, 0},
                                           used_loggers{"five_held_up", 0, 0, 5},
                                           used_loggers{"some_of_each", 2, 3, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// A thread that queued records through six loggers whose threads are held up keeps its order
// in each, the two whose marks it gave up included: after a switch to synchronous mode its
// records follow the waiting ones to the logging thread, until these are delivered; then the
// thread delivers its records itself again.
TEST(ThreadMarksGivenUp, KeepTheOrderUntilTheirRecordsAreDelivered) {
  std::vector<std::unique_ptr<gated_log>> logs;
  for (int i = 0; i < 6; ++i) {
    logs.push_back(std::make_unique<gated_log>(qvlog::log_mode::async));
    logs.back()->hold_up();
  }
  std::thread call([&] {
    for (auto& g : logs)
      write_in_unit(*g->l.log, "queued");
    for (auto& g : logs) {
      g->l.log->set_log_mode(qvlog::log_mode::sync);
      write_in_unit(*g->l.log, "after the switch");
      EXPECT_EQ(g->l.app->find("after the switch"), nullptr) << "delivered ahead of the waiting record";
      g->gate.open();
      g->l.log->drain();
      EXPECT_EQ(g->l.app->messages(), (std::vector<std::string>{"fail", "queued", "after the switch"}));
      write_in_unit(*g->l.log, "direct");
      const delivered* d = g->l.app->find("direct");
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->thread, std::this_thread::get_id());
    }
  });
  call.join();
  for (auto& g : logs)
    g->gate.open();
}

// Holds up a logger's logging thread inside its appender: "block", written outside a work
// unit, goes to it.
void hold_up(unit_log& l) {
  l.log->log(6) << "block";
  expect_or_exit(wait_for([&] { return l.app->blocked(); }), "the logging thread never blocked");
}

// Where the records that a logger's queue takes without waiting come from: another logger's
// logging thread (an appender that writes through this logger), a thread that writes outside a
// work unit, a thread doing work for others inside one.
enum class hand_over_source { logging_thread, outside_a_unit, for_others };

const char* name_of(hand_over_source source) {
  switch (source) {
    case hand_over_source::logging_thread:
      return "logging_thread";
    case hand_over_source::outside_a_unit:
      return "outside_a_unit";
    case hand_over_source::for_others:
      break;
  }
  return "for_others";
}

void PrintTo(hand_over_source source, std::ostream* out) {
  *out << name_of(source);
}

class HandOverCeiling : public ::testing::TestWithParam<hand_over_source> {};

// A full queue takes records handed over without waiting beyond its size by its size again at
// most; the rest is dropped and counted in one warning line, which follows the records kept.
// Nothing waits. Before, the queue took them all: it grew with every record written.
TEST_P(HandOverCeiling, DropsAndCountsWhatGoesBeyondTwiceTheSize) {
  constexpr std::uint32_t size = 8;
  constexpr int written = 100;
  unit_log target(qvlog::log_mode::async, size);
  hold_up(target);

  struct forwarding : qvlog::appender {
    explicit forwarding(const qvlog::sink& out) : qvlog::appender("forwarding"), out_(out) {}
    void make_append(const qvlog::record& rec) override { out_.log(6) << rec.message(); }
    void flush() override {}
    bool open() override { return true; }
    void close() override {}
    const qvlog::sink& out_;
  };
  unit_log source(qvlog::log_mode::async);
  source.log->add_appender(std::make_shared<forwarding>(*target.log));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < written; ++i) {
      const std::string text = "record " + std::to_string(i);
      switch (GetParam()) {
        case hand_over_source::logging_thread:
          source.log->log(6) << text;
          break;
        case hand_over_source::outside_a_unit:
          target.log->log(6) << text;
          break;
        case hand_over_source::for_others: {
          const qvlog::work_unit unit;
          const qvlog::work_for_others others;
          target.log->log(6) << text;
          break;
        }
      }
    }
    if (GetParam() == hand_over_source::logging_thread) source.log->drain();
    done = true;
  });
  expect_or_exit(wait_for([&] { return done.load(); }), "a hand-over waits for room");
  writer.join();
  auto* queue = qvlog::logger_probe::queue(*target.log);
  {
    std::lock_guard lock(queue->mutex);
    EXPECT_EQ(queue->records.size(), 2 * size);
  }
  target.app->open_gate();
  target.log->drain();
  std::vector<std::string> expected{"block"};
  for (std::uint32_t i = 0; i < 2 * size; ++i)
    expected.push_back("record " + std::to_string(i));
  expected.push_back("dropped " + std::to_string(written - 2 * size) + " log records: the log queue was full");
  EXPECT_EQ(target.app->messages(), expected);
  // The queue takes records again, and the count starts over.
  target.log->log(6) << "after";
  target.log->drain();
  expected.push_back("after");
  EXPECT_EQ(target.app->messages(), expected);
}

INSTANTIATE_TEST_SUITE_P(Sources, HandOverCeiling,
                         ::testing::Values(hand_over_source::logging_thread, hand_over_source::outside_a_unit,
                                           hand_over_source::for_others),
                         [](const auto& info) { return std::string(name_of(info.param)); });

INSTANTIATE_TEST_SUITE_P(LogModes, UnitDelivery, ::testing::Values(qvlog::log_mode::sync, qvlog::log_mode::async),
                         [](const auto& info) { return info.param == qvlog::log_mode::sync ? "sync" : "async"; });

}  // namespace
