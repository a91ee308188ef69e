// Links against libvelinor alone: every call here must resolve to an exported symbol.
#include <gtest/gtest.h>

#include <memory>

#include "os/api.h"
#include "qvlog/format.h"
#include "qvlog/global.h"
#include "qvlog/logger.h"
#include "qvlog/sink.h"
#include "qvlog/syncers.h"

namespace {

// A sink that keeps only the message text of the last record pushed to it, so a test can read what
// reached the root.
class counting_sink : public qvlog::sink, public std::enable_shared_from_this<counting_sink> {
 public:
  counting_sink() : qvlog::sink("", std::make_shared<qvlog::category_settings>(6)) {}
  // push_record is const, which is why last is mutable; each record overwrites the previous text.
  void push_record(std::unique_ptr<qvlog::record>&& rec) const override { last = rec->message(); }
  mutable std::string last;
};

TEST(SharedLibrary, LoggingInterfaceIsExported) {
  const auto root = std::make_shared<counting_sink>();
  const qvlog::sublogger sub("c", std::make_shared<qvlog::category_settings>(0), root);
  // Mixes a narrow and a wide string in one record; the expectation shows that the wide part
  // arrives converted into the narrow message.
  sub.log(3) << "via " << L"wide";
  EXPECT_EQ(root->last, "via wide");
  EXPECT_EQ(qvlog::runtime::q_format("%d", 5), "5");
  EXPECT_EQ(to_ws(to_utf8(L"x")), L"x");
  EXPECT_GT(os::api::gettid(), 0);
  // Error code zero maps to a fixed text, not to an empty string.
  EXPECT_EQ(os::api::get_last_error(0), "no errors detected");
}

class line_appender : public qvlog::appender {
 public:
  // %4p pads the level name to four characters, which gives "[ ERR]" for the err level.
  line_appender() : qvlog::appender("lines") { set_format("[%4p] [%c] %m"); }
  void make_append(const qvlog::record& rec) override { last = get_formatter()->format(rec); }
  void flush() override {}
  bool open() override { return true; }
  void close() override {}
  std::string last;
};

TEST(SharedLibrary, LoggerInterfaceIsExported) {
  const auto log = qvlog::logger::create();
  log->set_level(qvlog::levels::inf);
  const auto app = std::make_shared<line_appender>();
  log->add_appender(app);
  log->get_sublogger("net").log(qvlog::levels::err) << "down";
  EXPECT_EQ(app->last, "[ ERR] [net] down");
  EXPECT_THROW(log->set_flush_on(0), std::invalid_argument);
  log->shutdown();

  // The asynchronous mode and the global logger's free functions.
  const auto queued = qvlog::logger::create();
  queued->set_level(qvlog::levels::inf);
  const auto queued_app = std::make_shared<line_appender>();
  queued->add_appender(queued_app);
  // In async mode records are queued; queued_app is checked only after shutdown, so shutdown must
  // have delivered the queued record by the time it returns.
  queued->set_log_mode(qvlog::log_mode::async);
  queued->log(qvlog::levels::inf) << "later";
  queued->shutdown();
  EXPECT_EQ(queued_app->last, "[ INF] [root] later");
  qvlog::set_level(qvlog::levels::inf);
  const auto global_app = std::make_shared<line_appender>();
  qvlog::add_appender(global_app);
  qvlog::logf(qvlog::levels::wrn, "%s %d", "global", 1);
  EXPECT_EQ(global_app->last, "[ WRN] [root] global 1");
  // Leaves the global logger with no appender from this test.
  qvlog::drop_all_appenders();

  qvlog::runtime::syncers::rwlock lock;
  EXPECT_TRUE(lock.try_xlock());
  lock.unlock();
}

}  // namespace
