/*
 * Tests which levels pass a threshold, how a sublogger follows the root's threshold or its own,
 * and how a stream turns one statement into one record pushed to the root. root_sink counts pushes
 * and keeps the last record, so each test reads the outcome from the root. The text and printf
 * forms of log, the push that skips the level test, and the QVLOG macro are covered too.
 */
#include "qvlog/sink.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "capture/capturing_sink.h"
#include "qvlog/log.h"

namespace {

using testing_support::capturing_sink;

// A root sink like the logger: empty category, own threshold; counts and keeps records.
class root_sink : public qvlog::sink, public std::enable_shared_from_this<root_sink> {
 public:
  root_sink() : qvlog::sink("", std::make_shared<qvlog::category_settings>(0)) {}

  // It is const like the method it overrides, so the fields it changes are mutable. The push is
  // counted before throw_on_push can throw, so a test still sees that a failed push was tried.
  void push_record(std::unique_ptr<qvlog::record>&& rec) const override {
    ++pushes;
    if (throw_on_push) throw std::runtime_error("appender failed");
    if (on_push) on_push();
    last = std::move(rec);
  }

  // shared_from_this needs the root to be owned by a shared_ptr, which is why every test makes it
  // with make_shared.
  qvlog::sublogger make(const std::string& category, qvlog::level own = 0) {
    return qvlog::sublogger(category, std::make_shared<qvlog::category_settings>(own), shared_from_this());
  }

  mutable int pushes = 0;
  mutable std::unique_ptr<qvlog::record> last;
  bool throw_on_push = false;
  std::function<void()> on_push;
};

TEST(SinkLevels, ThresholdTable) {
  const auto root = std::make_shared<root_sink>();
  EXPECT_FALSE(root->is_logged(2));  // never set: 0 logs nothing

  root->set_level(14);
  const struct {
    qvlog::level level;
    bool logged;
  } cases[] = {{-1, false}, {0, false}, {1, false}, {2, true}, {3, true}, {11, true}, {14, true}, {15, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(root->is_logged(c.level), c.logged) << "level " << c.level;
  }
}

TEST(SubloggerLevels, OwnThresholdOrTheLoggers) {
  const auto root = std::make_shared<root_sink>();
  auto follows = root->make("follows");
  // An own level of 1 passes nothing, since level 1 never passes; an own level of 0, as in
  // follows, means the root's threshold applies.
  auto silent = root->make("silent", 1);
  auto strict = root->make("strict", 3);

  EXPECT_FALSE(follows.is_logged(3));
  root->set_level(14);  // a change after the sublogger was made reaches it
  EXPECT_TRUE(follows.is_logged(11));
  EXPECT_FALSE(follows.is_logged(15));
  EXPECT_FALSE(silent.is_logged(2));
  EXPECT_TRUE(strict.is_logged(3));
  EXPECT_FALSE(strict.is_logged(11));

  // Subloggers of one category share the threshold: copies do too.
  auto settings = std::make_shared<qvlog::category_settings>(0);
  qvlog::sublogger a("shared", settings, root);
  qvlog::sublogger b("shared", settings, root);
  const qvlog::sublogger copy = a;
  a.set_level(4);
  EXPECT_FALSE(b.is_logged(6));
  EXPECT_FALSE(copy.is_logged(6));
  EXPECT_TRUE(copy.is_logged(4));
}

TEST(Stream, OneRecordPerStatementWithTheSubloggersCategory) {
  const auto root = std::make_shared<root_sink>();
  root->set_level(6);
  const auto sub = root->make("cache");

  sub.log(4) << "value " << 42 << ' ' << 2.5 << ' ' << true << ' ' << std::string("s");
  EXPECT_EQ(root->pushes, 1);
  EXPECT_EQ(root->last->message(), "value 42 2.5 1 s");
  EXPECT_EQ(root->last->category(), "cache");
  EXPECT_EQ(root->last->get_level(), 4);

  // The record is made when the stream ends, even with nothing inserted.
  sub.log(6);  // nothing inserted: one record with an empty text
  EXPECT_EQ(root->pushes, 2);
  EXPECT_EQ(root->last->message(), "");

  sub.log(11) << "filtered";
  EXPECT_EQ(root->pushes, 2);

  root->log(3) << "from the root";
  EXPECT_EQ(root->last->category(), "");
}

TEST(Stream, LevelIsTestedAgainWhenTheStatementEnds) {
  const auto root = std::make_shared<root_sink>();
  root->set_level(6);
  {
    // The stream is opened while level 6 passes, but the threshold drops to 3 before the stream
    // ends, and the level test at the end keeps the record from being pushed.
    qvlog::stream s = root->log(6);
    s << "built while logged";
    root->set_level(3);
  }
  EXPECT_EQ(root->pushes, 0);
}

TEST(Stream, ThrowingPushRecordIsSwallowed) {
  const auto root = std::make_shared<root_sink>();
  root->set_level(6);
  root->throw_on_push = true;
  EXPECT_NO_THROW(root->log(3) << "lost");
  EXPECT_EQ(root->pushes, 1);
  // Called directly, the same failure reaches the caller.
  EXPECT_THROW(root->log(3, std::string("direct")), std::runtime_error);
}

TEST(Stream, WideTextAndABadSurrogateKeepWhatCameBefore) {
  const auto root = std::make_shared<root_sink>();
  root->set_level(6);
  root->log(6) << L"caf\u00e9 " << std::wstring(L"ok");
  EXPECT_EQ(root->last->message(), "caf\xC3\xA9 ok");

  // 0xDC00 is a lone low surrogate, so the conversion to UTF-8 throws; the record still goes out
  // with the text inserted before the failure.
  EXPECT_THROW(root->log(6) << "before " << std::wstring{wchar_t(0xDC00)} << "after", std::range_error);
  EXPECT_EQ(root->last->message(), "before ");
}

TEST(SinkLog, TextFormsAndPrintf) {
  const auto root = std::make_shared<root_sink>();
  root->set_level(6);
  const std::string text = "copied";
  root->log(5, text);
  EXPECT_EQ(text, "copied");
  EXPECT_EQ(root->last->message(), "copied");

  std::string moved = "moved";
  root->log(5, std::move(moved));
  EXPECT_EQ(root->last->message(), "moved");

  root->logf(5, "%s=%d", "n", 7);
  EXPECT_EQ(root->last->message(), "n=7");
  root->logf(11, "%s", "filtered");
  EXPECT_EQ(root->pushes, 3);

  // push_to_log skips the level test, so level 11 is pushed although the threshold is 6.
  root->push_to_log(11, std::string("untested"), qvlog::additional_infos{});
  EXPECT_EQ(root->pushes, 4);
  EXPECT_EQ(root->last->get_level(), 11);
}

TEST(LogMacro, PrefixAndNoTextBuiltWhenFiltered) {
  const auto capture = capturing_sink::create(6);
  const auto sub = capture->sublogger("velinor");
  int evaluated = 0;
  auto expensive = [&] {
    ++evaluated;
    return "x";
  };
  // When the level is filtered, the macro never evaluates what follows it, so expensive() is not
  // called.
  QVLOG(sub, 11) << expensive();
  EXPECT_EQ(evaluated, 0);
  QVLOG(sub, 3) << "failed: " << expensive();
  EXPECT_EQ(evaluated, 1);
  const auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].category, "velinor");
  EXPECT_EQ(records[0].text.rfind("sink_test.cpp(", 0), 0u) << records[0].text;
  EXPECT_EQ(testing_support::strip_source_prefix(records[0].text), "failed: x");
}

}  // namespace
