/*
 * Checks guarded_call, which runs a body, catches whatever it throws and turns each kind into a
 * return code and one log line on the given sublogger. Each thrown type is matched to its code,
 * its level and its full text. The line's source prefix is checked by pattern and then stripped. A
 * body that returns gives rc::success and writes nothing, whatever it returns. An operation named
 * by a callable has its name built only when a line is actually written, and the code never
 * depends on the logger's threshold.
 */
#include "error-handling/error_handle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/capturing_appender.h"
#include "common/exceptions.h"
#include "velinor/rc.h"

namespace {

using namespace cloud::velkit;
using std::chrono::milliseconds;
namespace lv = qvlog::levels;

// Derives from nothing, so throwing it reaches the same catch-all branch as throwing an int:
// rc::unknown_error and the bare "unknown error" text.
struct not_a_std_exception {};

// One row of the branch table: raise throws the exception, and code, level and text are what
// guarded_call must return and log for it.
struct branch_case {
  const char* label;
  std::function<void()> raise;
  int code;
  qvlog::level level;
  std::string text;  // after the "error_handle.h(N) " prefix
};

// Every branch of the guard, in its order: code, level and the whole line, for the
// operation name "check_url https://a.test/x".
TEST(GuardedCall, EveryBranchHasItsCodeLevelAndText) {
  const std::string op = "check_url https://a.test/x";
  const std::string failed = "failed to " + op;
  // Only the adaptive timeout is logged as a warning, and every other failure is an error. The
  // task and libcurl time-outs end in the same internal error text as velkit_error.
  const std::vector<branch_case> cases = {
      {"rest", [] { throw rest_error("curl down"); }, rc::connection_error, lv::err,
       failed + " because of rest error: curl down"},
      {"ssl", [] { throw ssl_error("no key"); }, rc::connection_error, lv::err,
       failed + " because of ssl error: no key"},
      {"response code", [] { throw response_code_error("busy", 503); }, rc::bad_response_code, lv::err,
       failed + " because of bad response code (503: response is not 200 (503): busy"},
      {"token", [] { throw token_expired_error(); }, rc::token_expired, lv::err,
       failed + " because of token error: auth token is expired"},
      {"disabled", [] { throw disabled_error("url check"); }, rc::disabled, lv::err,
       failed + " because of disabled error: url check is disabled"},
      {"http timeout", [] { throw http_timeout_exceeded_exception("/checkURL", milliseconds(15)); },
       rc::connection_error, lv::err,
       failed + " because of http timeout exceeded: http timeout of 15ms exceeded for /checkURL"},
      {"adaptive timeout", [] { throw adaptive_timeout_exceeded_exception("/checkURL", milliseconds(7)); },
       rc::connection_error, lv::wrn,
       failed + " because of adaptive timeout exceeded: adaptive timeout of 7ms exceeded for /checkURL"},
      // The last two time-outs have no branch of their own.
      {"task timeout", [] { throw task_timeout_exceeded_exception(milliseconds(9)); }, rc::internal_error, lv::err,
       failed + " because of internal error: execution time exceeded timeout of 9ms"},
      {"libcurl timeout", [] { throw libcurl_timeout_exceeded_exception(); }, rc::internal_error, lv::err,
       failed + " because of internal error: libcurl timeout"},
      {"velkit", [] { throw velkit_error("odd"); }, rc::internal_error, lv::err,
       failed + " because of internal error: odd"},
      {"std", [] { throw std::out_of_range("index"); }, rc::internal_error, lv::err,
       failed + " because of unhandled exception: index"},
      {"other", [] { throw not_a_std_exception(); }, rc::unknown_error, lv::err, failed + " because of unknown error"},
      {"int", [] { throw 42; }, rc::unknown_error, lv::err, failed + " because of unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh logger for each case at dbg3, so every level passes and records holds only this
    // case's line.
    auto log = testing_support::capturing_logger::create(lv::dbg3);
    const auto sub = log.sublogger("velinor");
    EXPECT_EQ(guarded_call(sub, op, c.raise), c.code);
    const auto records = log.appender->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].category, "velinor");
    // The line starts with the guard's header file name and a line number in parentheses.
    // strip_source_prefix drops that prefix before the whole text is compared.
    EXPECT_TRUE(std::regex_match(records[0].text, std::regex(R"(error_handle\.h\(\d+\) .*)"))) << records[0].text;
    EXPECT_EQ(testing_support::strip_source_prefix(records[0].text), c.text);
  }
}

TEST(GuardedCall, ReturningBodyGivesZeroAndNoLine) {
  auto log = testing_support::capturing_logger::create(lv::dbg3);
  int runs = 0;
  // The body returns 41 (runs becomes 1, plus 40), yet the guard returns rc::success: the body's
  // value is ignored.
  EXPECT_EQ(guarded_call(log.sublogger("velinor"), "connect", [&] { return ++runs + 40; }), rc::success);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(log.appender->size(), 0u);
}

// An operation named by a callable (a hot path's, whose name costs more than the call): the
// name is made only for a line that is written, and the line is the one a text gives.
TEST(GuardedCall, NameMadeOnlyForAWrittenLine) {
  auto log = testing_support::capturing_logger::create(lv::err);
  const auto sub = log.sublogger("velinor");
  int made = 0;
  const auto name = [&] {
    ++made;
    return std::string("check_url http://a.example/");
  };
  // Three calls trace the name's cost. Success builds nothing, and the warning filtered at err
  // builds nothing. Only the rest error, which is written, builds the name once.
  EXPECT_EQ(guarded_call(sub, name, [] {}), rc::success);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(guarded_call(sub, name, [] { throw adaptive_timeout_exceeded_exception("/checkURL", milliseconds(3)); }),
            rc::connection_error);  // a warning, filtered out
  EXPECT_EQ(made, 0);
  EXPECT_EQ(guarded_call(sub, name, [] { throw rest_error("refused"); }), rc::connection_error);
  EXPECT_EQ(made, 1);
  const auto records = log.appender->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(testing_support::strip_source_prefix(records[0].text),
            "failed to check_url http://a.example/ because of rest error: refused");
}

// The code does not depend on whether the line passes the threshold.
TEST(GuardedCall, FilteredLineKeepsTheCode) {
  auto log = testing_support::capturing_logger::create(lv::err);
  const auto sub = log.sublogger("velinor");
  EXPECT_EQ(guarded_call(sub, "check_detect ab",
                         [] { throw adaptive_timeout_exceeded_exception("/checkDetect", milliseconds(3)); }),
            rc::connection_error);
  EXPECT_EQ(log.appender->size(), 0u);
  // With the logger's level set to 0 even the error is not written, yet the returned code stays
  // rc::connection_error.
  log.logger->set_level(0);
  EXPECT_EQ(guarded_call(sub, "stop", [] { throw rest_error("x"); }), rc::connection_error);
  EXPECT_EQ(log.appender->size(), 0u);
}

}  // namespace
