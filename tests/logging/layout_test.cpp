/*
 * Tests the layout of log lines: the pattern language of qvlog::formatter (conversions %d, %p, %t,
 * %c, %m, widths, alignment and brace arguments), the escaping of message control bytes, level
 * names, length estimates, the error texts of bad patterns, printer factories that replace default
 * printers, and how an appender keeps, replaces and moves its formatter and builds header records
 * from open and close handlers. The fixture pins the process time zone for each case and restores
 * it afterwards, and make builds records at a given local wall time so every expected date can be
 * written as local time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>

#include "qvlog/appender.h"
#include "qvlog/datetime_printer.h"
#include "qvlog/formatter.h"
#include "qvlog/logger.h"

namespace {

// Local time three hours east of UTC without daylight saving, so that the conversion to
// local time is visible in every expected line.
class Layout : public ::testing::Test {
 protected:
  // TZ is process-wide, so its old value, or its absence, is kept for TearDown to put back.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) saved_tz_ = tz;
    // In POSIX zone text "XST-3" means three hours east of UTC with no daylight saving.
    setenv("TZ", "XST-3", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // A record stamped at the given local wall time (in the zone above) plus nanoseconds.
  static std::unique_ptr<qvlog::record> make(int year, int month, int day, int hour, int minute, int second,
                                             long long nanos, qvlog::level lvl = 6, const std::string& category = "",
                                             const std::string& message = "") {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm reads the fields as UTC; subtracting three hours gives the instant whose local time
    // in XST-3 is the given wall time, for example 14:03:07 local is 11:03:07 UTC.
    const long long utc = static_cast<long long>(timegm(&t)) - 3 * 3600;
    auto rec = std::make_unique<qvlog::record>(message, lvl, category, qvlog::additional_infos{});
    // The nanoseconds come on top of whole seconds: 123'456'789 prints as .123456 with %f{6}, and
    // 12'345'678 as .012 with the default three digits.
    rec->set_timestamp(qvlog::time_point(std::chrono::nanoseconds(utc * 1'000'000'000LL + nanos)));
    return rec;
  }

  bool had_tz_ = false;
  std::string saved_tz_;
};

class null_appender : public qvlog::appender {
 public:
  null_appender() : qvlog::appender("null") {}
  void make_append(const qvlog::record&) override {}
  void flush() override {}
  bool open() override { return true; }
  void close() override {}
};

// The thread id is the constructing thread's; lines that print it build the expected
// text from it.
std::string tid(const qvlog::record& rec) {
  // The test thread builds every record, so each record's thread id is this thread's.
  return std::to_string(rec.thread_id());
}

TEST_F(Layout, LinesForFixedRecords) {
  const auto march = make(2024, 3, 5, 14, 3, 7, 123'456'789, 6, "connector", "connected");
  const auto nine = make(2024, 3, 5, 9, 4, 7, 12'345'678, 6, "net", "msg");
  const auto september = make(2024, 9, 3, 9, 0, 0, 0, 11, "net", "m");
  const std::string t = tid(*march);
  // Mirrors "%5t": the id is right-aligned in five columns, and an id of five or more digits is
  // not padded.
  const std::string pad5 = std::string(t.size() < 5 ? 5 - t.size() : 0, ' ') + t;

  // Worked cases: "%-8c" left-aligns "net" in eight columns and "%8c" right-aligns it; a width
  // narrower than the text, as "%2p" on "DBG", cuts nothing; "%5%" and "%%{x}" give a lone percent
  // sign; brace arguments after %m, %c and %p are read and ignored, nested braces included; "%d"
  // with no or empty braces gives milliseconds; "%f{1}" keeps only the first of the nine digits,
  // so 012345678 ns gives "0".
  const struct {
    std::string pattern;
    const qvlog::record& rec;
    std::string expected;
  } cases[] = {
      {"%d{%Y-%b-%d %H:%M:%S.%f{6}} [%4p] [%5t] [%c] %m", *march,
       "2024-Mar-05 14:03:07.123456 [ INF] [" + pad5 + "] [connector] connected"},
      {"", *march, ""},
      {"100%%", *march, "100%"},
      {"%5%", *march, "%"},
      {"%%{x}", *march, "%"},
      {"%-8c|", *nine, "net     |"},
      {"%8c|", *nine, "     net|"},
      {"%2p", *september, "DBG"},
      {"%4p", *march, " INF"},
      {"%t", *march, t},
      {"%m{anything}%c{x}%p{y}", *march, "connectedconnectorINF"},
      {"%m{a{b}c}!", *march, "connected!"},
      {"%d", *nine, "2024-03-05 09:04:07.012"},
      {"%d{}", *nine, "2024-03-05 09:04:07.012"},
      {"%d{%Y-%b-%d %H:%M:%S.%f{6}}", *nine, "2024-Mar-05 09:04:07.012345"},
      {"%d{%f|%f{1}|%f{6}}", *nine, "012|0|012345"},
      {"%d{%A%a}", *nine, "TuesdayTue"},
      {"%d{%B %b %m}", *september, "September Sep 09"},
      {"%d{at %% %H}", *nine, "at % 09"},
      {"%d{%H{x}:%M:%S}", *nine, "09:04:07"},
      {"%d{xyz}", *nine, "xyz"},
      {"%-30d{%Y}|", *nine, "2024" + std::string(26, ' ') + "|"},
  };
  // Every pattern is checked through both overloads of format: the one returning a new string and
  // the one appending to an existing string.
  for (const auto& c : cases) {
    const qvlog::formatter f(c.pattern);
    EXPECT_EQ(f.format(c.rec), c.expected) << "pattern " << c.pattern;
    // The appending overload keeps what the string already held, unlike q_format, which replaces
    // it.
    std::string appended = "prefix:";
    f.format(c.rec, appended);
    EXPECT_EQ(appended, "prefix:" + c.expected) << "pattern " << c.pattern;
  }
}

// A message never starts a line or rewrites one: its control bytes (CR, LF, the other C0
// bytes and DEL) are written escaped, while the pattern's own line ends stay as they are.
TEST_F(Layout, ControlBytesOfTheMessageAreWrittenEscaped) {
  // Each case pairs a message with the whole line written for it under the pattern "[%p] %m|".
  const struct {
    std::string message;
    std::string line;
  } cases[] = {
      {"check http://h/\n2026-Jan-01 00:00:00 [ERR] FORGED LINE",
       "[INF] check http://h/\\n2026-Jan-01 00:00:00 [ERR] FORGED LINE|"},
      {"a\r\nb\tc", "[INF] a\\r\\nb\\tc|"},
      {std::string("nul\0x", 5), "[INF] nul\\x00x|"},
      {"\x1b[31mred\x7f\x1f", "[INF] \\x1b[31mred\\x7f\\x1f|"},
      // Bytes from 0x80 up (UTF-8) and backslashes are not control bytes.
      {"caf\xc3\xa9 \\n", "[INF] caf\xc3\xa9 \\n|"},
  };
  for (const auto& c : cases) {
    const auto rec = make(2024, 1, 1, 0, 0, 0, 0, 6, "net", c.message);
    EXPECT_EQ(qvlog::formatter("[%p] %m|").format(*rec), c.line) << c.line;
    // A width of three is below every message's length, so padding adds nothing and escaping must
    // be the same as without a width.
    EXPECT_EQ(qvlog::formatter("[%p] %-3m|").format(*rec), c.line) << c.line;
  }
  // The pattern's literal line end is kept.
  EXPECT_EQ(qvlog::formatter("%m\n%c\r\n").format(*make(2024, 1, 1, 0, 0, 0, 0, 6, "net", "x\ny")), "x\\ny\nnet\r\n");
}

TEST_F(Layout, LevelNamesThreadIdsAndRoot) {
  // Levels 2 to 14 have names; 1 and below and 15 and above all print as "UNK".
  const struct {
    qvlog::level level;
    const char* name;
  } levels[] = {{-1, "UNK"}, {0, "UNK"},   {1, "UNK"},   {2, "FTL"},   {3, "ERR"},  {4, "WRN"},
                {5, "NTC"},  {6, "INF"},   {7, "TRC"},   {8, "TRC1"},  {9, "TRC2"}, {10, "TRC3"},
                {11, "DBG"}, {12, "DBG1"}, {13, "DBG2"}, {14, "DBG3"}, {15, "UNK"}};
  const qvlog::formatter f("%p");
  for (const auto& l : levels) {
    EXPECT_EQ(f.format(*make(2024, 1, 1, 0, 0, 0, 0, l.level)), l.name) << "level " << l.level;
  }

  // A leading zero in the width does not change the fill character.
  struct fixed_thread : qvlog::record_printer {
    // This printer writes "42" for every record and reports its length as two, so the padding
    // below is predictable.
    void append(std::string& out, const qvlog::record&) override { out += "42"; }
    std::size_t string_length(const qvlog::record&) const override { return 2; }
  };
  // The factory replaces only the thread printer; returning nullptr for every other kind leaves
  // the defaults in place.
  const qvlog::formatter padded("%05t", [](qvlog::record_parameter kind, const std::string&) {
    return kind == qvlog::record_parameter::thread ? std::make_shared<fixed_thread>() : nullptr;
  });
  // "%05t" pads "42" to five columns with spaces, not zeros.
  EXPECT_EQ(padded.format(*make(2024, 1, 1, 0, 0, 0, 0)), "   42");
  // The widest field allowed.
  EXPECT_EQ(qvlog::formatter("%-4096c|").format(*make(2024, 1, 1, 0, 0, 0, 0, 6, "c")),
            "c" + std::string(4095, ' ') + "|");

  // A record with an empty category prints its category as "root".
  EXPECT_EQ(qvlog::formatter("[%c]").format(*make(2024, 1, 1, 0, 0, 0, 0, 6, "")), "[root]");
}

// formatter without arguments and a freshly made appender use the same default pattern, shown on
// the last line.
TEST_F(Layout, DefaultLayoutsOfFormatterAndAppender) {
  null_appender app;
  const auto rec = make(2024, 3, 5, 14, 3, 7, 123'000'000, 6, "connector", "started");
  const std::string t = tid(*rec);
  const std::string expected = "2024-03-05 14:03:07.123 [INF] [" + std::string(t.size() < 5 ? 5 - t.size() : 0, ' ') +
                               t + "] [connector] started";
  EXPECT_EQ(qvlog::formatter().format(*rec), expected);
  EXPECT_EQ(app.get_formatter()->format(*rec), expected);
  EXPECT_EQ(app.get_formatter()->pattern(), "%d [%p] [%5t] [%c] %m");
}

// The estimates here match the text lengths: "%d" gives 23 for "2024-03-05 14:03:07.000", the long
// date 27, "%m|%c" 5 + 1 + 3, "%10m%2c" the width 10 for "hello" plus 3 for "net" since a width
// under the text's length adds nothing, and an empty category 4 for "root".
TEST_F(Layout, StringLengthEstimates) {
  const auto rec = make(2024, 3, 5, 14, 3, 7, 0, 6, "net", "hello");
  const struct {
    std::string pattern;
    std::size_t length;
  } cases[] = {
      {"%d", 23}, {"%d{%Y-%b-%d %H:%M:%S.%f{6}}", 27}, {"%m|%c", 9}, {"%p%t", 23}, {"%10m%2c", 13}, {"[%c]", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qvlog::formatter(c.pattern).string_length(*rec), c.length) << c.pattern;
  }
  EXPECT_EQ(qvlog::formatter("%c").string_length(*make(2024, 1, 1, 0, 0, 0, 0, 6, "")), 4u);
}

// The index in a message is the position just past the bad conversion and its brace argument, or
// -1 when that lies at the end of the pattern or the braces never close: "%x y" gives 2, "%x{ab}z"
// gives 6. Widths above 4096 are reported as unterminated, and precisions 0, 7, 12 and non-numbers
// are refused.
TEST_F(Layout, BadPatternsFailWithTheirTexts) {
  const struct {
    std::string pattern;
    std::string message;
  } cases[] = {
      {"abc%", "unterminated conversion specifier in 'abc%' at index -1"},
      {"%-m", "unterminated conversion specifier in '%-m' at index -1"},
      {"%5", "unterminated conversion specifier in '%5' at index -1"},
      {"%99999999999m", "unterminated conversion specifier in '%99999999999m' at index -1"},
      // Found by fuzzing: a width within int but far beyond any line padded every line to
      // a gigabyte. Widths are bounded by max_field_width.
      {"%999999999c", "unterminated conversion specifier in '%999999999c' at index -1"},
      {"%-4097m", "unterminated conversion specifier in '%-4097m' at index -1"},
      {"%x", "unknown conversion specifier 'x' in '%x' at index -1"},
      {"%x y", "unknown conversion specifier 'x' in '%x y' at index 2"},
      {"%+5m", "unknown conversion specifier '+' in '%+5m' at index 2"},
      {"%M", "unknown conversion specifier 'M' in '%M' at index -1"},
      {"%x{ab}z", "unknown conversion specifier 'x' in '%x{ab}z' at index 6"},
      {"%x{ab", "unknown conversion specifier 'x' in '%x{ab' at index -1"},
      {"%d{%Y-%}", "unterminated format specifier in '%Y-%' at -1"},
      {"%d{%Q}", "unknown format specifier 'Q' in '%Q' at -1"},
      {"%d{%Q:}", "unknown format specifier 'Q' in '%Q:' at 2"},
      {"%d{%5S}", "unknown format specifier '5' in '%5S' at 2"},
      {"%d{%-S}", "unknown format specifier '-' in '%-S' at 2"},
      {"%d{%f{0}}", "bad precision value"},
      {"%d{%f{7}}", "bad precision value"},
      {"%d{%f{12}}", "bad precision value"},
      {"%d{%f{x}}", "bad precision value"},
  };
  // Constructing a formatter parses its pattern, so the error comes from the constructor;
  // ADD_FAILURE instead of FAIL lets the loop go on to the remaining cases.
  for (const auto& c : cases) {
    try {
      qvlog::formatter f(c.pattern);
      ADD_FAILURE() << "no error for " << c.pattern;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << "pattern " << c.pattern;
    }
  }
}

TEST_F(Layout, PrinterFactories) {
  const auto rec = make(2024, 3, 5, 14, 3, 7, 0, 3, "net", "text");
  const std::string pattern = "%d [%-5p] %c: %m";

  // A factory that declines every kind gives the default printers.
  const qvlog::formatter declining(pattern, [](qvlog::record_parameter, const std::string&) { return nullptr; });
  // A factory that returns nullptr for each kind gives the same line as the default printers.
  EXPECT_EQ(declining.format(*rec), qvlog::formatter(pattern).format(*rec));

  // One that overrides a kind sees the conversion's argument; the width still applies.
  std::string seen;
  struct upper : qvlog::record_printer {
    void append(std::string& out, const qvlog::record&) override { out += "NET"; }
    std::size_t string_length(const qvlog::record&) const override { return 3; }
  };
  // The factory receives the brace argument "arg", and the width of six right-aligns its
  // three-character output.
  const qvlog::formatter custom("%6c{arg}|%m", [&](qvlog::record_parameter kind, const std::string& argument) {
    if (kind != qvlog::record_parameter::category) return std::shared_ptr<qvlog::record_printer>();
    seen = argument;
    return std::shared_ptr<qvlog::record_printer>(std::make_shared<upper>());
  });
  EXPECT_EQ(custom.format(*rec), "   NET|text");
  EXPECT_EQ(seen, "arg");

  // An empty printer_factory is called only for a conversion, so "%m" throws bad_function_call
  // while a pattern of literal text alone builds.
  EXPECT_THROW(qvlog::formatter("100%% %m", qvlog::printer_factory()), std::bad_function_call);
  EXPECT_NO_THROW(qvlog::formatter("100%%", qvlog::printer_factory()));

  try {
    // Seven is not one of the record_parameter kinds, so the default printer factory refuses it.
    qvlog::create_printer_def(static_cast<qvlog::record_parameter>(7), "");
    ADD_FAILURE() << "no error for kind 7";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid printer type");
  }
}

TEST_F(Layout, AppenderLayoutChanges) {
  null_appender app;
  const auto rec = make(2024, 3, 5, 14, 3, 7, 0, 6, "net", "text");
  // This shared_ptr keeps the formatter in use at this point, so later layout changes must leave
  // its pattern as it was.
  const auto before = app.get_formatter();

  app.set_format("first %m");
  app.set_format("second %m");
  EXPECT_THROW(app.set_format("%q"), std::runtime_error);  // the pending layout stays
  const auto installed = app.get_formatter();
  EXPECT_EQ(installed->format(*rec), "second text");
  EXPECT_EQ(before->pattern(), "%d [%p] [%5t] [%c] %m");  // a copy in use keeps its layout

  // After a rejected pattern get_formatter returns the very same formatter object as before the
  // call.
  EXPECT_THROW(app.set_format("%d{%f{9}}"), std::runtime_error);
  EXPECT_EQ(app.get_formatter(), installed);

  app.set_format("[%c] %m", [](qvlog::record_parameter kind, const std::string&) {
    struct fixed : qvlog::record_printer {
      void append(std::string& out, const qvlog::record&) override { out += "CAT"; }
      std::size_t string_length(const qvlog::record&) const override { return 3; }
    };
    return kind == qvlog::record_parameter::category ? std::make_shared<fixed>() : nullptr;
  });
  EXPECT_EQ(app.get_formatter()->format(*rec), "[CAT] text");

  // A moved-to appender keeps the name and the custom layout of the one it was moved from.
  null_appender moved_to = std::move(app);
  EXPECT_EQ(moved_to.name(), "null");
  EXPECT_EQ(moved_to.get_formatter()->format(*rec), "[CAT] text");
}

TEST_F(Layout, AppenderHeaderRecords) {
  null_appender app;
  // With no handler set, neither open nor close produces a header record.
  EXPECT_EQ(app.get_header_after_open(qvlog::open_reason::open), nullptr);
  EXPECT_EQ(app.get_header_before_close(qvlog::close_reason::close), nullptr);

  app.set_open_handler([](qvlog::open_reason, qvlog::header_info& info) {
    info.set_category("files");
    info.set_level(3);
  });
  EXPECT_EQ(app.get_header_after_open(qvlog::open_reason::open), nullptr);  // no message, no header

  qvlog::open_reason seen = qvlog::open_reason::open;
  app.set_open_handler([&](qvlog::open_reason reason, qvlog::header_info& info) {
    seen = reason;
    // The header info reaches the handler at level 6 before the handler changes it.
    EXPECT_EQ(info.get_level(), 6);
    info.set_message("log opened");
    info.set_category("files");
    info.set_level(4);
  });
  const auto before = std::chrono::system_clock::now();
  const auto header = app.get_header_after_open(qvlog::open_reason::reopen);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(seen, qvlog::open_reason::reopen);
  EXPECT_EQ(header->message(), "log opened");
  EXPECT_EQ(header->category(), "files");
  EXPECT_EQ(header->get_level(), 4);
  EXPECT_GE(header->timestamp(), before);
  // The header carries the thread id of the thread that asked for it, the same as a record built
  // here.
  EXPECT_EQ(header->thread_id(), qvlog::record("", 6, "", {}).thread_id());

  app.set_close_handler([](qvlog::close_reason, qvlog::header_info&) { throw std::logic_error("handler failed"); });
  // An exception from the close handler leaves get_header_before_close unchanged and reaches the
  // caller.
  EXPECT_THROW(app.get_header_before_close(qvlog::close_reason::shutdown), std::logic_error);
  // The handler lock was released: replacing the handler does not block.
  app.set_close_handler([](qvlog::close_reason, qvlog::header_info& info) { info.set_message("bye"); });
  EXPECT_EQ(app.get_header_before_close(qvlog::close_reason::close)->message(), "bye");
  // Setting a null handler removes the previous one, so no header is built again.
  app.set_close_handler(nullptr);
  EXPECT_EQ(app.get_header_before_close(qvlog::close_reason::close), nullptr);
}

}  // namespace
