/*
 * Tests drive the free functions that forward to one process-wide logger, the one
 * qvlog::global::get_engine returns: threshold, appenders by category, the logging calls, queue
 * and flush settings, error handlers, async mode, shutdown and the first creation from many
 * threads. That logger outlives each case within one process, so cases drop all appenders and
 * reset the handlers they set.
 */
#include "qvlog/global.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "capture/capturing_appender.h"

namespace {

using testing_support::capturing_appender;

// Declared first: in a process of its own (as CTest runs each case) the global logger is
// made by this test's first call.
TEST(GlobalLogger, StartsSilentWithoutAppenders) {
  // A logger made by this first call has no threshold that admits level 2 yet.
  EXPECT_FALSE(qvlog::is_logged(2));
  qvlog::set_level(14);
  // With the threshold at 14 every level from 2 through 14 is logged and 15 is not.
  for (qvlog::level lvl = 2; lvl <= 14; ++lvl)
    EXPECT_TRUE(qvlog::is_logged(lvl)) << lvl;
  EXPECT_FALSE(qvlog::is_logged(15));
  // With no appender a call is simply delivered to nobody and does not throw.
  EXPECT_NO_THROW(qvlog::log(3, "to nobody"));
  qvlog::drop_all_appenders();
}

TEST(GlobalLogger, FreeFunctionsReachTheGlobalLogger) {
  const auto engine = qvlog::global::get_engine();
  // Repeated calls return the same shared_ptr, so settings made through the free functions are
  // visible on the engine.
  EXPECT_EQ(engine, qvlog::global::get_engine());
  qvlog::drop_all_appenders();
  qvlog::set_level(6);
  EXPECT_EQ(engine->get_level(), 6);
  EXPECT_EQ(qvlog::get_level(), 6);

  // The root appender's "%c|" shows which category each line came from; records of the "net"
  // sublogger reach it too.
  const auto root = capturing_appender::create("%c|%m");
  const auto net = capturing_appender::create("%m");
  qvlog::add_appender(root);
  qvlog::add_appender("net", net);

  qvlog::log(6) << "stream " << 1;
  qvlog::log(6, std::string("copied"));
  std::string moved = "moved";
  qvlog::log(6, std::move(moved));
  qvlog::logf(6, "formatted %d", 2);
  // Not logged, so never formatted: reading this pointer would crash.
  const char* volatile unreadable = reinterpret_cast<const char*>(16);
  // Level 11 is above the threshold of 6, so the record is dropped before the format string is
  // used.
  qvlog::logf(11, "%s", unreadable);
  const auto sub = qvlog::get("net");
  sub.log(4) << "from net";
  // Four lines come from the root and one from "net"; the "net" appender gets only its own
  // category's line.
  EXPECT_EQ(root->lines(), (std::vector<std::string>{"root|stream 1", "root|copied", "root|moved", "root|formatted 2",
                                                     "net|from net"}));
  EXPECT_EQ(net->lines(), (std::vector<std::string>{"from net"}));

  // Two subloggers of one name share a threshold.
  auto other = qvlog::get("net");
  other.set_level(3);
  EXPECT_FALSE(sub.is_logged(4));

  qvlog::remove_appender("net", net);
  qvlog::remove_appender(root);
  qvlog::log(6, "after removal");
  // After both removals the root appender still holds exactly its earlier five lines.
  EXPECT_EQ(root->size(), 5u);

  // Settings pass through unchanged, errors reach the caller.
  qvlog::set_flush_on(3);
  EXPECT_EQ(qvlog::flush_on(), 3);
  EXPECT_EQ(engine->flush_on(), 3);
  // Levels end at 14, so a flush threshold of 15 is rejected.
  EXPECT_THROW(qvlog::set_flush_on(15), std::invalid_argument);
  EXPECT_THROW(qvlog::get(""), std::runtime_error);
  // A queue size of zero reads back as 1024.
  qvlog::set_queue_size(0);
  EXPECT_EQ(qvlog::queue_size(), 1024u);
  qvlog::set_queue_overflow_policy(qvlog::queue_overflow_policy::drop);
  EXPECT_EQ(engine->get_queue_overflow_policy(), qvlog::queue_overflow_policy::drop);
  EXPECT_EQ(qvlog::get_queue_overflow_policy(), qvlog::queue_overflow_policy::drop);
  qvlog::disable_unordering();
  EXPECT_FALSE(qvlog::is_unoredering_allowed());
  qvlog::allow_unordering();
  EXPECT_TRUE(engine->is_unoredering_allowed());

  std::vector<std::string> errors;
  qvlog::set_error_handler([&](const std::string& text) { errors.push_back(text); });
  struct failing : qvlog::appender {
    failing() : qvlog::appender("failing") {}
    void make_append(const qvlog::record&) override {}
    void flush() override {
      throw qvlog::detail::support_exception("flush failed", qvlog::support_error_state::failed);
    }
    bool open() override { return true; }
    void close() override {}
  };
  std::vector<std::string> support_errors;
  qvlog::set_support_error_handler(
      [&](const std::string& text, qvlog::support_error_state) { support_errors.push_back(text); });
  qvlog::add_appender(std::make_shared<failing>());
  // The exception thrown by flush goes to the support error handler with its text, and the plain
  // error handler stays untouched.
  qvlog::flush();
  EXPECT_EQ(support_errors, (std::vector<std::string>{"flush failed"}));
  EXPECT_TRUE(errors.empty());
  // Both installed handlers capture this case's local vectors by reference; clearing them keeps
  // the global logger from calling into them after the case returns.
  qvlog::set_error_handler(nullptr);
  qvlog::set_support_error_handler(nullptr);
  qvlog::drop_all_appenders();
}

TEST(GlobalLogger, AsynchronousModeAndShutdown) {
  qvlog::drop_all_appenders();
  qvlog::set_level(6);
  const auto app = capturing_appender::create();
  qvlog::add_appender(app);
  qvlog::set_log_mode(qvlog::log_mode::async);
  EXPECT_EQ(qvlog::get_log_mode(), qvlog::log_mode::async);
  for (int i = 0; i < 50; ++i)
    qvlog::log(6) << i;
  // Shutdown returns only after all 50 queued records are delivered; a record written after it is
  // not delivered.
  qvlog::shutdown();
  EXPECT_EQ(app->size(), 50u);
  qvlog::log(6, "after shutdown");
  EXPECT_EQ(app->size(), 50u);
}

TEST(GlobalLoggerConcurrency, ConcurrentFirstCallsShareOneLogger) {
  std::vector<std::shared_ptr<qvlog::logger>> seen(8);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      // Every thread spins until go is set, so the first calls to get_engine run as nearly
      // together as possible.
      while (!go)
        std::this_thread::yield();
      seen[i] = qvlog::global::get_engine();
    });
  }
  go = true;
  for (auto& t : threads)
    t.join();
  for (const auto& s : seen)
    EXPECT_EQ(s, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

}  // namespace
