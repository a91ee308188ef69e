// Records written while a record is being delivered, by an appender on the delivering thread
// (as a log handler that calls back into the library does), and records written in a
// work_unit: none is lost, none waits for the delivery it was written from, and each comes
// after the record being delivered, in both delivery modes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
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

// Keeps each message with the thread that delivered it and writes, from inside the
// delivery of a message named in `replies`, the messages listed for it.
class replying_appender : public qvlog::appender {
 public:
  using replies = std::map<std::string, std::vector<std::string>>;

  replying_appender(const qvlog::sink& out, replies script) : qvlog::appender("replying"), out_(out), script_(script) {}

  void make_append(const qvlog::record& rec) override {
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(rec.message());
      threads_.push_back(std::this_thread::get_id());
    }
    const auto found = script_.find(rec.message());
    if (found == script_.end()) return;
    for (const auto& reply : found->second)
      out_.log(6) << reply;
  }
  void flush() override {}
  bool open() override { return true; }
  void close() override {}

  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  const qvlog::sink& out_;
  const replies script_;
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<std::thread::id> threads_;
};

// Waits for `count` messages; a delivery that waits for itself never gets there, and its
// threads can never be joined.
void expect_delivered(const replying_appender& app, std::size_t count, const char* what) {
  if (!wait_for([&] { return app.messages().size() >= count; })) {
    std::fprintf(stderr, "%s: %zu of %zu records delivered, delivery waits for itself\n", what, app.messages().size(),
                 count);
    std::_Exit(1);
  }
}

class LoggerReentry : public ::testing::TestWithParam<qvlog::log_mode> {};

// A record written from inside a delivery goes after the record being delivered (and after
// those written before it), on the delivering thread: in the writing thread synchronously,
// on the logging thread asynchronously, whose queue of one record has no room for them.
TEST_P(LoggerReentry, RecordsWrittenWhileDeliveringComeAfterTheCurrentOne) {
  const auto log = qvlog::logger::create();
  log->set_level(qvlog::levels::dbg3);
  log->set_queue_size(1);
  const qvlog::sublogger out = log->get_sublogger("reply");
  const auto app = std::make_shared<replying_appender>(
      out, replying_appender::replies{{"outer", {"inner 1", "inner 2"}}, {"inner 1", {"innermost"}}});
  log->add_appender(app);
  log->set_log_mode(GetParam());

  std::thread writer([&] { log->log(6) << "outer"; });
  expect_delivered(*app, 4, "outer");
  writer.join();
  EXPECT_EQ(app->messages(), (std::vector<std::string>{"outer", "inner 1", "inner 2", "innermost"}));
  const auto threads = app->threads();
  for (const auto& thread : threads)
    EXPECT_EQ(thread, threads.front());
  log->shutdown();
  EXPECT_EQ(app->messages().size(), 4u);
}

// Records written in a work unit wait for the end of the outermost one and then go in the
// order written, also through a logger whose last owner went meanwhile; a record written
// after the unit comes after them.
TEST_P(LoggerReentry, HeldRecordsGoWhenTheOutermostWorkUnitEnds) {
  const auto log = qvlog::logger::create();
  log->set_level(qvlog::levels::dbg3);
  const auto app = std::make_shared<replying_appender>(*log, replying_appender::replies{});
  log->add_appender(app);
  log->set_log_mode(GetParam());
  const auto other_app = std::make_shared<replying_appender>(*log, replying_appender::replies{});
  {
    const qvlog::work_unit outer;
    log->log(6) << "one";
    {
      const qvlog::work_unit inner;
      log->log(6) << "two";
      auto other = qvlog::logger::create();
      other->set_level(qvlog::levels::dbg3);
      other->add_appender(other_app);
      other->get_sublogger("gone").log(6) << "from a logger let go";
    }
    log->log(6) << "three";
    log->flush();
    EXPECT_TRUE(app->messages().empty());
    EXPECT_TRUE(other_app->messages().empty());
  }
  log->log(6) << "four";
  expect_delivered(*app, 4, "held");
  EXPECT_EQ(app->messages(), (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(other_app->messages(), std::vector<std::string>{"from a logger let go"});
}

INSTANTIATE_TEST_SUITE_P(LogModes, LoggerReentry, ::testing::Values(qvlog::log_mode::sync, qvlog::log_mode::async),
                         [](const auto& info) { return info.param == qvlog::log_mode::sync ? "sync" : "async"; });

}  // namespace
