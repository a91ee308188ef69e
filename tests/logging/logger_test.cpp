/*
 * Tests qvlog::logger through appenders that record what reaches them. It covers delivery order
 * between category lists and the root list, adding and removing appenders, how a failing appender
 * is reported, flushing by level, thresholds and subloggers, timestamps under unordering, shutdown
 * and concurrent use. Most tests build a fixture whose logger passes every level up to dbg3 and
 * whose two error handlers append their texts to vectors. All the fixture's appenders write
 * "name:message" into one shared journal, so one comparison checks both which appenders saw a
 * record and in what sequence.
 */
#include "qvlog/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture/capturing_appender.h"
#include "qvlog/log.h"

namespace {

using testing_support::capturing_appender;

// Writes "name:text" for each record into a journal shared by several appenders, so the
// order of delivery across appenders is visible; can be told to fail.
class journal_appender : public qvlog::appender {
 public:
  using journal = std::vector<std::string>;
  // The base is initialised before the members, so it receives a copy of name before name_ takes
  // it by move.
  journal_appender(std::string name, journal& out) : qvlog::appender(name), name_(std::move(name)), out_(out) {}

  void make_append(const qvlog::record& rec) override {
    // The flag is cleared before throwing, so exactly one record fails and the following ones go
    // through.
    if (throw_next) {
      throw_next = false;
      throw_it();
    }
    out_.push_back(name_ + ":" + rec.message());
  }
  void flush() override {
    ++flushes;
    if (throw_on_flush) throw_it();
  }
  // Counts every call, including one that throws, and returns open_result so a test can make open
  // report false without throwing.
  bool open() override {
    ++opens;
    if (throw_on_open) throw std::runtime_error("cannot open");
    return open_result;
  }
  void close() override { ++closes; }

  // Replaceable so a test can throw a support_exception or a non-exception value instead of the
  // default std::runtime_error.
  std::function<void()> throw_it = [] { throw std::runtime_error("medium gone"); };
  bool throw_next = false;
  bool throw_on_flush = false;
  bool throw_on_open = false;
  bool open_result = true;
  int flushes = 0;
  int opens = 0;
  int closes = 0;

 private:
  std::string name_;
  journal& out_;
};

struct fixture {
  fixture() {
    log->set_level(qvlog::levels::dbg3);
    log->set_error_handler([this](const std::string& text) { errors.push_back(text); });
    // Support errors are stored as "text/state number"; a fatal one from "medium lost" becomes
    // "medium lost/2".
    log->set_support_error_handler([this](const std::string& text, qvlog::support_error_state state) {
      support_errors.push_back(text + "/" + std::to_string(static_cast<int>(state)));
    });
  }
  // Every appender made here shares the fixture's journal, which is what makes order across
  // appenders visible.
  std::shared_ptr<journal_appender> make(const std::string& name) {
    return std::make_shared<journal_appender>(name, journal);
  }

  std::shared_ptr<qvlog::logger> log = qvlog::logger::create();
  journal_appender::journal journal;
  std::vector<std::string> errors;
  std::vector<std::string> support_errors;
};

TEST(Logger, CategoryAppendersFirstThenRoot) {
  fixture f;
  const auto net_a = f.make("netA");
  const auto net_b = f.make("netB");
  const auto root = f.make("root");
  const auto own = f.make("own");
  f.log->add_appender("net", net_a);
  f.log->add_appender(root);
  f.log->add_appender("net", net_b);
  f.log->add_appender("", own);  // the list of the logger's own records

  f.log->get_sublogger("net").log(6) << "n";
  f.log->get_sublogger("disk").log(6) << "d";
  f.log->log(6) << "l";
  // The net record goes to the net list in adding order (netA, netB) and then to root. Disk has no
  // list, so only root sees it. The logger's own record goes to the list of the empty category and
  // then to root.
  EXPECT_EQ(f.journal, (journal_appender::journal{"netA:n", "netB:n", "root:n", "root:d", "own:l", "root:l"}));
  // Adding an appender opens it once; nothing here closes it.
  EXPECT_EQ(net_a->opens, 1);
  EXPECT_EQ(net_a->closes, 0);
  EXPECT_TRUE(f.errors.empty());
}

TEST(Logger, AddingAndRemovingAppenders) {
  fixture f;
  // Null appenders are accepted without throwing, for the root list and a named category alike,
  // and deliver nothing.
  f.log->add_appender(nullptr);
  f.log->add_appender("net", nullptr);

  const auto twice = f.make("twice");
  const auto once = f.make("once");
  f.log->add_appender(twice);
  f.log->add_appender(once);
  // Adding the same appender twice makes two entries, so record 1 reaches it twice, around "once".
  f.log->add_appender(twice);
  f.log->log(6) << "1";
  f.log->remove_appender(twice);  // every entry goes, the others keep their order
  f.log->log(6) << "2";
  // Removing an appender that was never added changes nothing.
  f.log->remove_appender(f.make("stranger"));
  f.log->remove_appender("nothing", once);  // leaves the root list alone
  f.log->log(6) << "3";
  EXPECT_EQ(f.journal, (journal_appender::journal{"twice:1", "once:1", "twice:1", "once:2", "once:3"}));
  EXPECT_EQ(twice->flushes + twice->closes, 0);  // removal neither flushes nor closes

  f.journal.clear();
  const auto failing_open = f.make("bad");
  failing_open->throw_on_open = true;
  // The exception from open leaves add_appender, and "bad" never appears in the journal
  // afterwards.
  EXPECT_THROW(f.log->add_appender(failing_open), std::runtime_error);
  const auto refusing = f.make("refusing");
  refusing->open_result = false;  // used all the same
  f.log->add_appender("net", refusing);
  // "4" goes to the net list first, then to root's remaining "once".
  f.log->get_sublogger("net").log(6) << "4";
  f.log->remove_appender("net", refusing);
  f.log->get_sublogger("net").log(6) << "5";
  EXPECT_EQ(f.journal, (journal_appender::journal{"refusing:4", "once:4", "once:5"}));

  f.journal.clear();
  // Empties the root list as well, so "once" receives nothing more.
  f.log->drop_all_appenders();
  const auto fresh = f.make("fresh");
  f.log->add_appender(fresh);
  f.log->get_sublogger("net").log(6) << "6";
  EXPECT_EQ(f.journal, (journal_appender::journal{"fresh:6"}));
}

TEST(Logger, FailingAppendersAreReportedAndTheNextRecordStartsOver) {
  struct failure {
    const char* name;
    std::function<void()> thrower;
    std::vector<std::string> errors;
    std::vector<std::string> support_errors;
  };
  const std::vector<failure> failures = {
      {"std::exception", [] { throw std::runtime_error("disk full"); }, {"disk full"}, {}},
      {"support",
       [] { throw qvlog::detail::support_exception("medium lost", qvlog::support_error_state::fatal); },
       {},
       {"medium lost/2"}},
      {"not an exception", [] { throw 42; }, {"unknown exception occured"}, {}},
  };
  // Each case uses a fresh fixture so handlers and journals don't carry over.
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    fixture f;
    const auto first = f.make("first");
    const auto second = f.make("second");
    const auto third = f.make("third");
    for (const auto& app : {first, second, third})
      f.log->add_appender(app);
    second->throw_it = c.thrower;
    // On "a" the second appender throws after first has written it, and third is skipped for that
    // record; "b" then reaches all three again.
    second->throw_next = true;

    f.log->log(6) << "a";
    f.log->log(6) << "b";
    EXPECT_EQ(f.journal, (journal_appender::journal{"first:a", "first:b", "second:b", "third:b"}));
    // std::exception texts go to the error handler, support_exception to the support handler with
    // state fatal shown as 2, and any other thrown value to the error handler as a fixed text.
    EXPECT_EQ(f.errors, c.errors);
    EXPECT_EQ(f.support_errors, c.support_errors);
  }

  // Without handlers the failure is lost and the writer never sees it.
  fixture f;
  // Only the error handler is cleared; the runtime_error thrown below would go there, so it is
  // dropped.
  f.log->set_error_handler(nullptr);
  const auto app = f.make("app");
  app->throw_next = true;
  f.log->add_appender(app);
  // "lost" never reaches the journal; the record pushed next goes through because throw_next was
  // reset.
  EXPECT_NO_THROW(f.log->log(6) << "lost");
  EXPECT_NO_THROW(f.log->push_record(std::make_unique<qvlog::record>("x", 6, "", qvlog::additional_infos{})));
  EXPECT_TRUE(f.errors.empty());
  EXPECT_EQ(f.journal, (journal_appender::journal{"app:x"}));
}

TEST(Logger, FlushLevels) {
  fixture f;
  const auto cat = f.make("cat");
  const auto root = f.make("root");
  f.log->add_appender("other", cat);
  f.log->add_appender(root);
  const auto sub = f.log->get_sublogger("net");

  // With flush level 1 only level-1 records would flush, so levels 2 to 14 below flush nothing.
  EXPECT_EQ(f.log->flush_on(), 1);
  for (qvlog::level lvl = 2; lvl <= 14; ++lvl)
    sub.log(lvl) << "x";
  EXPECT_EQ(cat->flushes + root->flushes, 0);

  f.log->set_flush_on(3);
  const struct {
    qvlog::level level;
    int flushes;  // each of the two appenders, whatever the record's category
  } cases[] = {{4, 0}, {3, 1}, {2, 2}, {11, 2}};
  for (const auto& c : cases) {
    sub.log(c.level) << "x";
    EXPECT_EQ(cat->flushes, c.flushes) << "level " << c.level;
    EXPECT_EQ(root->flushes, c.flushes) << "level " << c.level;
  }

  // Valid flush levels run from 1 to 14; 0, 15 and -3 throw and leave the previous value 3 in
  // place.
  for (qvlog::level bad : {0, 15, -3}) {
    try {
      f.log->set_flush_on(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid flush level");
    }
    EXPECT_EQ(f.log->flush_on(), 3);
  }
  f.log->set_flush_on(14);
  f.log->set_flush_on(1);
  EXPECT_EQ(f.log->flush_on(), 1);

  // An explicit flush reports its failures with its own text.
  f.log->flush();
  // The explicit flush adds one to the two level-triggered flushes.
  EXPECT_EQ(root->flushes, 3);
  root->throw_on_flush = true;
  root->throw_it = [] { throw 7; };
  f.log->flush();
  // The thrown int is reported with " on flush" appended, unlike the text used for a failing
  // record.
  EXPECT_EQ(f.errors, (std::vector<std::string>{"unknown exception occured on flush"}));
}

TEST(Logger, SettingsAndSubloggers) {
  const auto log = qvlog::logger::create();
  EXPECT_EQ(log->get_log_mode(), qvlog::log_mode::sync);
  // Default 1024; setting 0 below restores it rather than storing zero.
  EXPECT_EQ(log->queue_size(), 1024u);
  log->set_queue_size(8);
  EXPECT_EQ(log->queue_size(), 8u);
  log->set_queue_size(0);
  EXPECT_EQ(log->queue_size(), 1024u);
  EXPECT_EQ(log->get_queue_overflow_policy(), qvlog::queue_overflow_policy::block);
  // The policy is stored as given, even a value outside the named ones.
  log->set_queue_overflow_policy(static_cast<qvlog::queue_overflow_policy>(5));
  EXPECT_EQ(static_cast<int>(log->get_queue_overflow_policy()), 5);
  EXPECT_TRUE(log->is_unoredering_allowed());

  EXPECT_FALSE(log->is_logged(2));  // a new logger logs nothing
  try {
    log->get_sublogger("");
    ADD_FAILURE() << "empty name accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "empty category name");
  }
  // Both handles name the same category, so a level set through a is seen through b.
  auto a = log->get_sublogger("cache");
  auto b = log->get_sublogger("cache");
  log->set_level(11);
  EXPECT_TRUE(b.is_logged(11));  // 0 in the category: the logger's threshold
  a.set_level(4);
  // With category threshold 4, level 6 is filtered and 4 passes: a record passes when its level is
  // at or below the threshold.
  EXPECT_FALSE(b.is_logged(6));
  EXPECT_TRUE(b.is_logged(4));
  EXPECT_EQ(a.category(), "cache");

  // get_sublogger needs a logger owned by a shared_ptr; on a plain object it throws
  // std::bad_weak_ptr.
  qvlog::logger unowned;
  EXPECT_THROW(unowned.get_sublogger("x"), std::bad_weak_ptr);

  // A sublogger keeps its logger alive.
  auto owner = qvlog::logger::create();
  const std::weak_ptr<qvlog::logger> weak = owner;
  {
    const auto keeps = owner->get_sublogger("keeps");
    // Only the sublogger now references the logger; it expires once keeps leaves the scope.
    owner.reset();
    EXPECT_FALSE(weak.expired());
  }
  EXPECT_TRUE(weak.expired());
}

TEST(Logger, UnorderingDecidesTheDeliveredTimestamp) {
  // "%d{%Y}" renders only the year, so each line shows which timestamp was kept.
  const auto captured = testing_support::capturing_logger::create(qvlog::levels::dbg3, "%d{%Y}");
  const auto push_old_record = [&] {
    auto rec = std::make_unique<qvlog::record>("old", 6, "", qvlog::additional_infos{});
    rec->set_timestamp(qvlog::time_point(std::chrono::hours(24 * 400)));  // early 1971
    captured.logger->push_record(std::move(rec));
  };
  push_old_record();
  // With unordering off the logger restamps each record at delivery instead of keeping the time
  // set on it.
  captured.logger->disable_unordering();
  EXPECT_FALSE(captured.logger->is_unoredering_allowed());
  push_old_record();
  captured.logger->allow_unordering();
  push_old_record();
  const auto lines = captured.appender->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "1971");
  // String comparison: any current four-digit year sorts above "2020".
  EXPECT_GT(lines[1], "2020");  // stamped at delivery
  EXPECT_EQ(lines[2], "1971");
}

TEST(Logger, ShutdownDropsLaterRecordsAndAppenders) {
  fixture f;
  const auto app = f.make("app");
  f.log->add_appender(app);
  const auto sub = f.log->get_sublogger("net");
  sub.log(6) << "before";
  // From here records from the logger and its subloggers are dropped, and the flush below reaches
  // no appender.
  f.log->shutdown();
  sub.log(6) << "after";
  f.log->log(3) << "after";
  f.log->flush();
  EXPECT_EQ(app->flushes + app->closes, 0);  // dropped without a flush or close
  f.log->shutdown();                         // a second call is harmless

  // Still usable for configuration, but nothing is delivered any more.
  const auto late = f.make("late");
  f.log->add_appender(late);
  f.log->get_sublogger("other").log(6) << "late";
  EXPECT_EQ(f.journal, (journal_appender::journal{"app:before"}));
  EXPECT_TRUE(f.errors.empty());
}

TEST(Logger, CapturingFixtureSeesWhatTheLoggerDelivers) {
  // Threshold inf lets err through and filters dbg; the layout prints category, level name and
  // message.
  auto log = testing_support::capturing_logger::create(qvlog::levels::inf, "[%c] %p %m");
  const auto sub = log.sublogger("cache");
  QVLOG(sub, qvlog::levels::err) << "broken " << 7;
  QVLOG(sub, qvlog::levels::dbg) << "filtered";
  log.logger->set_flush_on(3);
  // Level 3 equals flush_on, so this record causes the one flush counted below; the logger's own
  // records carry category root.
  log.logger->log(3) << "x";
  ASSERT_TRUE(log.appender->wait_for_count(2));
  const auto records = log.appender->records();
  // QVLOG prefixes the message with the source position, which strip_source_prefix removes.
  EXPECT_EQ(testing_support::strip_source_prefix(records[0].text), "broken 7");
  EXPECT_EQ(records[0].category, "cache");
  EXPECT_EQ(log.appender->lines()[1], "[root] ERR x");
  EXPECT_TRUE(log.appender->contains("logger_test.cpp("));
  EXPECT_EQ(log.appender->flushes(), 1u);
}

// Many writers through one logger: every record arrives once, and lines written by an
// appender that is not thread-safe itself are never interleaved (the logger serialises).
TEST(LoggerConcurrency, EveryRecordOnceAndNoTornLines) {
  // 8 writers times 2000 records give 16000 distinct "category record-i" keys, each expected once.
  constexpr int writers = 8;
  constexpr int per_writer = 2000;

  class text_appender : public qvlog::appender {
   public:
    text_appender() : qvlog::appender("text") { set_format("<%c|%m>"); }
    // Appending one character at a time makes any overlapping call into this appender show up as a
    // torn line.
    void make_append(const qvlog::record& rec) override {
      for (char ch : get_formatter()->format(rec))
        buffer += ch;  // one character at a time
      buffer += '\n';
    }
    void flush() override { ++flushes; }
    bool open() override { return true; }
    void close() override {}
    std::string buffer;
    int flushes = 0;
  };

  const auto log = qvlog::logger::create();
  log->set_level(qvlog::levels::inf);
  // Every hundredth record is err, so each writer causes 20 flushes: 8 × 2000 / 100 = 160 in
  // total.
  log->set_flush_on(qvlog::levels::err);
  const auto app = std::make_shared<text_appender>();
  log->add_appender(app);
  const auto category_app = std::make_shared<text_appender>();
  // Only writer 3 uses category w3, so this appender receives exactly per_writer lines.
  log->add_appender("w3", category_app);

  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      const auto sub = log->get_sublogger("w" + std::to_string(w));
      for (int i = 0; i < per_writer; ++i) {
        QVLOG(sub, i % 100 == 0 ? qvlog::levels::err : qvlog::levels::inf) << "record-" << i;
      }
    });
  }
  // Layout changes while records are formatted.
  std::thread changer([&] {
    // "%-3c" pads the category on the right to three characters, e.g. "w0 ", which the parser
    // below strips.
    for (int i = 0; i < 50; ++i)
      app->set_format(i % 2 ? "<%c|%m>" : "<%-3c|%m>");
  });
  for (auto& t : threads)
    t.join();
  changer.join();

  std::map<std::string, int> seen;
  std::istringstream lines(app->buffer);
  std::string line;
  while (std::getline(lines, line)) {
    // A torn line would lose a bracket or the bar, or run into the next record.
    ASSERT_TRUE(line.size() > 2 && line.front() == '<' && line.back() == '>') << "torn: " << line;
    const auto bar = line.find('|');
    ASSERT_NE(bar, std::string::npos) << "torn: " << line;
    std::string category = line.substr(1, bar - 1);
    category.erase(category.find_last_not_of(' ') + 1);
    const std::string message = line.substr(bar + 1, line.size() - bar - 2);
    // Each message must start with the source prefix added by QVLOG; a mix of two records would
    // break it.
    ASSERT_EQ(message.rfind("logger_test.cpp(", 0), 0u) << "torn: " << line;
    ++seen[category + " " + testing_support::strip_source_prefix(message)];
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(writers * per_writer));
  for (const auto& [key, count] : seen)
    ASSERT_EQ(count, 1) << key;
  EXPECT_EQ(std::count(category_app->buffer.begin(), category_app->buffer.end(), '\n'), per_writer);
  EXPECT_EQ(app->flushes, writers * per_writer / 100);
}

TEST(LoggerConcurrency, ConfigurationWhileLogging) {
  const auto log = qvlog::logger::create();
  log->set_level(qvlog::levels::inf);
  std::atomic<int> errors{0};
  // Counts any failure reported while appenders are added and removed under the writers.
  log->set_error_handler([&](const std::string&) { ++errors; });
  std::atomic<bool> done{false};

  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      const auto sub = log->get_sublogger("c" + std::to_string(w % 2));
      for (int i = 0; i < 3000; ++i)
        sub.log(6) << i;
    });
  }
  // Adds, removes and drops appenders, changes levels and flush level, creates subloggers and
  // replaces the handler while four writers log; none of this may throw or report an error.
  std::thread configurer([&] {
    for (int i = 0; i < 300; ++i) {
      const auto app = std::make_shared<capturing_appender>();
      log->add_appender(app);
      log->add_appender("c1", app);
      log->set_level(i % 2 ? qvlog::levels::inf : qvlog::levels::dbg);
      log->set_flush_on(i % 2 ? 1 : 6);
      log->get_sublogger("c" + std::to_string(i % 3));
      log->remove_appender(app);
      // Every 50th round also empties all lists, including "c1".
      if (i % 50 == 0) log->drop_all_appenders();
      log->set_error_handler([&](const std::string&) { ++errors; });
      log->flush();
    }
    done = true;
  });
  for (auto& t : writers)
    t.join();
  configurer.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(errors, 0);
}

}  // namespace
