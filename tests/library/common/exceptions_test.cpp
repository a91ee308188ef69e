#include "common/exceptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "velinor/platforms.h"
#include "velinor/rc.h"

namespace {

using namespace cloud::velkit;
using std::chrono::nanoseconds;

struct text_case {
  const char* label;
  std::function<void()> raise;
  std::string what;
};

// Every class's text, and the same text whichever base it is caught as.
TEST(Exceptions, TextsThroughEveryBase) {
  const std::vector<text_case> cases = {
      {"velkit_error", [] { throw velkit_error("plain"); }, "plain"},
      {"disabled_error", [] { throw disabled_error("check_url"); }, "check_url is disabled"},
      {"disabled_error empty", [] { throw disabled_error(""); }, " is disabled"},
      {"response_code_error", [] { throw response_code_error("bad token", 401); },
       "response is not 200 (401): bad token"},
      {"response_code_error negative", [] { throw response_code_error("m", -7); }, "response is not 200 (-7): m"},
      {"rest_error", [] { throw rest_error("curl failed"); }, "curl failed"},
      {"ssl_error", [] { throw ssl_error("no key"); }, "no key"},
      {"token_expired_error", [] { throw token_expired_error(); }, "auth token is expired"},
      {"http timeout", [] { throw http_timeout_exceeded_exception("/checkURL", nanoseconds(1'999'999)); },
       "http timeout of 1ms exceeded for /checkURL"},
      {"adaptive timeout", [] { throw adaptive_timeout_exceeded_exception("/settings", nanoseconds(999'999)); },
       "adaptive timeout of 0ms exceeded for /settings"},
      {"task timeout negative", [] { throw task_timeout_exceeded_exception(nanoseconds(-1'500'000)); },
       "execution time exceeded timeout of -1ms"},
      {"task timeout large", [] { throw task_timeout_exceeded_exception(nanoseconds::max()); },
       "execution time exceeded timeout of 9223372036854ms"},
      {"libcurl timeout", [] { throw libcurl_timeout_exceeded_exception(); }, "libcurl timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      c.raise();
      ADD_FAILURE() << "nothing thrown";
    } catch (const velkit_error& e) {
      EXPECT_EQ(e.what(), c.what);
    }
    try {
      c.raise();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.what);
    }
  }
  EXPECT_EQ(http_timeout_exceeded_exception::msg("n", nanoseconds(5'000'000)), "http timeout of 5ms exceeded for n");
  EXPECT_EQ(task_timeout_exceeded_exception::msg(nanoseconds(0)), "execution time exceeded timeout of 0ms");
}

TEST(Exceptions, ResponseCodeKeepsTheStatusUnchanged) {
  for (const long code : {401L, 500L, -1L, std::numeric_limits<long>::min(), std::numeric_limits<long>::max()}) {
    const response_code_error e("m", code);
    EXPECT_EQ(e.rc(), code);
    EXPECT_EQ(e.what(), "response is not 200 (" + std::to_string(code) + "): m");
  }
}

// The facade's guard tells the classes apart by catch order; a time-out of a task must
// not be mistaken for a connection failure.
TEST(Exceptions, EachClassIsOnlyItselfAndVelkitError) {
  try {
    throw task_timeout_exceeded_exception(nanoseconds(1));
  } catch (const rest_error&) {
    FAIL() << "caught as rest_error";
  } catch (const http_timeout_exceeded_exception&) {
    FAIL() << "caught as http_timeout_exceeded_exception";
  } catch (const adaptive_timeout_exceeded_exception&) {
    FAIL() << "caught as adaptive_timeout_exceeded_exception";
  } catch (const velkit_error& e) {
    SUCCEED();
  }
  try {
    throw libcurl_timeout_exceeded_exception();
  } catch (const http_timeout_exceeded_exception&) {
    FAIL() << "caught as http_timeout_exceeded_exception";
  } catch (const velkit_error&) {
    SUCCEED();
  }
}

TEST(PublicEnumerations, FixedValues) {
  const std::vector<std::pair<int, int>> codes = {
      {rc::success, 0},
      {rc::connection_error, 1},
      {rc::parse_error, 2},
      {rc::bad_response_code, 3},
      {rc::internal_error, 4},
      {rc::token_expired, 5},
      {rc::invalid_parameter_error, 6},
      {rc::disabled, 7},
      {rc::unknown_error, 8},
      {rc::unintended, 9},
      {rc::protobuf_serialization_error, 10},
      {rc::flatbuffer_serialization_error, 11},
      {rc::deprecated, 12},
  };
  for (const auto& [value, expected] : codes)
    EXPECT_EQ(value, expected);

  const std::vector<std::pair<client_platforms::Platforms, int>> platforms = {
      {client_platforms::pt_windows, 0}, {client_platforms::pt_linux, 1},  {client_platforms::pt_bsd, 2},
      {client_platforms::pt_solaris, 3}, {client_platforms::pt_mac_os, 4}, {client_platforms::pt_win_phone, 5},
      {client_platforms::pt_android, 6}, {client_platforms::pt_i_os, 7},   {client_platforms::pt_unknown_unix, 8},
      {client_platforms::pt_cloud, 9},
  };
  for (const auto& [value, expected] : platforms)
    EXPECT_EQ(static_cast<int>(value), expected);
  static_assert(sizeof(client_platforms::Platforms) == 4);
}

}  // namespace
