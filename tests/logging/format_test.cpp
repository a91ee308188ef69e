#include "qvlog/format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

namespace {

TEST(QFormat, LengthsAroundTheFirstPassBuffer) {
  for (std::size_t length : {0u, 1u, 2047u, 2048u, 2049u, 5000u}) {
    const std::string argument(length, 'x');
    std::string out = "earlier content";
    qvlog::runtime::q_format(out, "%s", argument.c_str());
    EXPECT_EQ(out, argument) << "length " << length;
    EXPECT_EQ(qvlog::runtime::q_format("%s", argument.c_str()), argument) << "length " << length;
  }
}

TEST(QFormat, PrefixAndArgumentsAcrossTheBoundary) {
  const std::string tail(2040, 'y');
  EXPECT_EQ(qvlog::runtime::q_format("%d-%s-%c", 12345, tail.c_str(), 'z'), "12345-" + tail + "-z");
  EXPECT_EQ(qvlog::runtime::q_format("%s", ""), "");
  std::string out = "kept?";
  qvlog::runtime::q_format(out, "%s", "");
  EXPECT_EQ(out, "");
}

TEST(QFormat, FailingConversionGivesTheErrorText) {
  // In the C locale a wide character outside ASCII cannot be converted: vsnprintf fails.
  const char* saved = std::setlocale(LC_ALL, nullptr);
  const std::string previous = saved ? saved : "C";
  std::setlocale(LC_ALL, "C");
  const wchar_t wide[] = {0x00E9, 0};
  const std::string out = qvlog::runtime::q_format("%ls", wide);
  std::setlocale(LC_ALL, previous.c_str());
  EXPECT_EQ(out, "vsnprintf error: sz < 0, format=\"%ls\"");
}

struct utf8_case {
  std::wstring wide;
  std::string bytes;
};

TEST(Utf8, ValidConversionsBothWays) {
  const utf8_case cases[] = {
      {L"", ""},
      {L"abc", "abc"},
      {std::wstring{wchar_t(0x00E9)}, "\xC3\xA9"},
      {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80"},
      {std::wstring{wchar_t(0x20AC), L'x'},
       "\xE2\x82\xAC"
       "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8(c.wide), c.bytes);
    EXPECT_EQ(to_utf8(c.wide.c_str()), c.bytes);
    EXPECT_EQ(to_ws(c.bytes), c.wide);
    EXPECT_EQ(to_ws(c.bytes.c_str()), c.wide);
  }
}

TEST(Utf8, InvalidInput) {
  try {
    to_utf8(std::wstring{wchar_t(0xDC00)});
    FAIL() << "a lone low surrogate must throw";
  } catch (const std::range_error& e) {
    EXPECT_STREQ(e.what(), "wstring_convert::to_bytes");
  }
  try {
    to_ws(std::string("\xFF"));
    FAIL() << "the byte FF must throw";
  } catch (const std::range_error& e) {
    EXPECT_STREQ(e.what(), "wstring_convert::from_bytes");
  }
  // A sequence cut off by the end of the input ends the conversion without an error.
  EXPECT_EQ(to_ws(std::string("A\xC3")), std::wstring(L"A"));
}

class TzOffset : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) saved_ = tz;
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static std::int64_t offset_in(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
    return tz_offset();
  }

 private:
  bool had_tz_ = false;
  std::string saved_;
};

TEST_F(TzOffset, FixedZones) {
  // POSIX zone texts count west as positive: "X-3" is three hours east of UTC.
  EXPECT_EQ(offset_in("UTC0"), 0);
  EXPECT_EQ(offset_in("EAST-3"), 3 * 3600);
  EXPECT_EQ(offset_in("WEST5"), -5 * 3600);
  EXPECT_EQ(offset_in("HALF-5:30"), 5 * 3600 + 30 * 60);
  // Far from UTC the local date differs from the UTC date for most of the day, so these
  // also need the day numbers to be right.
  EXPECT_EQ(offset_in("LINE-14"), 14 * 3600);
  EXPECT_EQ(offset_in("BAKER12"), -12 * 3600);
}

}  // namespace
