// The facade and the client implementation without a service: log forwarding, the facade's
// own argument checks, the settings objects and the teardown of every thread.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "facade/recording_handler.h"
#include "thread_count.h"
#include "velinor/rc.h"
#include "velinor/velinor.h"
#include "wait_for.h"

namespace {

using namespace cloud::velkit;
using facade_test::recording_handler;
namespace lv = qvlog::levels;

struct release_facade {
  void operator()(velinor* client) const { client->release(); }
};
using facade_ptr = std::unique_ptr<velinor, release_facade>;

facade_ptr make_client() {
  return facade_ptr(new velinor("client-1", "linux test", client_platforms::pt_linux, false));
}

// A fresh handle that no operation may write through.
check_url_result_iface* const untouched = reinterpret_cast<check_url_result_iface*>(0x1234);

using testing_support::thread_count;

// The designed default layout: date and time with microseconds, level in 4 columns, thread
// in 5, category, then the line with its source prefix.
TEST(FacadeLog, LinesReachTheHandlerInTheDefaultLayout) {
  auto client = make_client();
  recording_handler handler;
  addrinfo* none = nullptr;
  check_url_result_iface* out = untouched;
  // Nothing is delivered before a handler is installed.
  EXPECT_EQ(client->check_url("https://a.test/", none, &out), rc::invalid_parameter_error);
  ASSERT_EQ(client->set_log_handler(&handler), rc::success);
  EXPECT_EQ(handler.size(), 0u);

  EXPECT_EQ(client->check_url("https://a.test/", none, &out), rc::invalid_parameter_error);
  EXPECT_EQ(out, untouched);
  const auto lines = handler.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, lv::err);
  EXPECT_TRUE(std::regex_match(lines[0].text, std::regex(R"(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )"
                                                         R"(\[ ERR\] \[ *\d+\] \[velinor\] )"
                                                         R"(velinor-impl\.cpp\(\d+\) addrinfo is null)")))
      << lines[0].text;
  EXPECT_EQ(lines[0].thread, std::this_thread::get_id());
  EXPECT_EQ(client->reset_log_handler(), rc::success);
}

TEST(FacadeLog, HandlerReplacementAndItsFailures) {
  auto client = make_client();
  recording_handler first;
  recording_handler second;
  ASSERT_EQ(client->set_log_handler_ex(&first, "%m"), rc::success);
  // Null arguments change nothing: the first handler stays.
  EXPECT_EQ(client->set_log_handler(nullptr), rc::invalid_parameter_error);
  EXPECT_EQ(client->set_log_handler_ex(nullptr, "%m"), rc::invalid_parameter_error);
  EXPECT_EQ(client->set_log_handler_ex(&second, nullptr), rc::invalid_parameter_error);
  client->set_log_level(lv::inf);
  EXPECT_EQ(first.size(), 1u);

  // A second handler ends every call of the first.
  ASSERT_EQ(client->set_log_handler_ex(&second, "[%p] [%c] %m"), rc::success);
  client->set_log_level(lv::inf);
  EXPECT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(std::regex_match(second.lines()[0].text,
                               std::regex(R"(\[INF\] \[velinor\] velinor-impl\.cpp\(\d+\) log level is set to 6)")))
      << second.lines()[0].text;

  // A pattern the formatter rejects: 4, checked before anything is removed, so the
  // installed handler keeps receiving and the rejected one never does.
  for (const char* pattern : {"%", "%{", "%999999c", "%Q"}) {
    EXPECT_EQ(client->set_log_handler_ex(&first, pattern), rc::internal_error) << pattern;
    const std::size_t before = second.size();
    client->set_log_level(lv::inf);
    EXPECT_EQ(second.size(), before + 1) << pattern;
  }
  EXPECT_EQ(first.size(), 1u);

  // After a reset nothing is delivered either.
  ASSERT_EQ(client->set_log_handler_ex(&second, "%m"), rc::success);
  EXPECT_EQ(client->reset_log_handler(), rc::success);
  const std::size_t after_reset = second.size();
  client->set_log_level(lv::inf);
  EXPECT_EQ(second.size(), after_reset);
}

TEST(FacadeLog, LevelFiltersEveryCategoryAndIsNeverChecked) {
  auto client = make_client();
  recording_handler handler;
  ASSERT_EQ(client->set_log_handler_ex(&handler, "%m"), rc::success);
  addrinfo* none = nullptr;
  check_url_result_iface* out = nullptr;

  EXPECT_EQ(client->set_log_level(lv::err), rc::success);  // its own info line is filtered
  EXPECT_EQ(client->check_url("https://a.test/", none, &out), rc::invalid_parameter_error);
  ASSERT_EQ(handler.size(), 1u);
  EXPECT_EQ(handler.lines()[0].level, lv::err);

  for (const qvlog::level level : {0, 1, -5}) {
    EXPECT_EQ(client->set_log_level(level), rc::success);
    EXPECT_EQ(client->check_url("https://a.test/", none, &out), rc::invalid_parameter_error);
  }
  EXPECT_EQ(handler.size(), 1u);
  EXPECT_EQ(client->set_log_level(99), rc::success);
  EXPECT_EQ(handler.containing("log level is set to 99").size(), 1u);
}

// In queued mode the handler runs only on the logging thread.
TEST(FacadeLog, AsynchronousModeDeliversOnTheLoggingThread) {
  auto client = make_client();
  recording_handler handler;
  ASSERT_EQ(client->set_log_handler_ex(&handler, "%m"), rc::success);
  ASSERT_EQ(client->set_log_mode(qvlog::log_mode::async), rc::success);
  addrinfo* none = nullptr;
  check_url_result_iface* out = nullptr;
  for (int i = 0; i < 20; ++i)
    client->check_url("https://a.test/", none, &out);
  ASSERT_TRUE(testing_support::wait_for([&] { return handler.size() >= 21; }));
  client->reset_log_handler();

  const auto mode_lines = handler.containing("log mode is set to 1");
  ASSERT_EQ(mode_lines.size(), 1u);
  const auto null_lines = handler.containing("addrinfo is null");
  ASSERT_EQ(null_lines.size(), 20u);
  for (const auto& line : null_lines) {
    EXPECT_NE(line.thread, std::this_thread::get_id());
    EXPECT_EQ(line.thread, null_lines[0].thread);
  }
}

TEST(Facade, ArgumentsOutsideTheContractGiveInvalidParameter) {
  auto client = make_client();
  check_url_result_iface* url_out = untouched;
  check_detect_result_iface* detect_out = nullptr;
  addrinfo hints{};
  EXPECT_EQ(client->check_detect(nullptr, &detect_out), rc::invalid_parameter_error);
  EXPECT_EQ(client->check_detect("ab", nullptr), rc::invalid_parameter_error);
  EXPECT_EQ(client->check_url(nullptr, &url_out, false), rc::invalid_parameter_error);
  EXPECT_EQ(client->check_url("https://a.test/", static_cast<check_url_result_iface**>(nullptr), false),
            rc::invalid_parameter_error);
  EXPECT_EQ(client->check_url_with_metadata(&url_out, "https://a.test/", nullptr, 3, false),
            rc::invalid_parameter_error);
  EXPECT_EQ(client->check_url_with_metadata(&url_out, "https://a.test/", nullptr, 3, &hints),
            rc::invalid_parameter_error);
  EXPECT_EQ(client->check_url_cached(nullptr, &url_out), rc::invalid_parameter_error);
  EXPECT_EQ(client->check_url_cached("https://a.test/", nullptr), rc::invalid_parameter_error);
  EXPECT_EQ(client->check_detect_cached(nullptr, &detect_out), rc::invalid_parameter_error);
  EXPECT_EQ(client->check_detect_cached("ab", nullptr), rc::invalid_parameter_error);
  EXPECT_EQ(url_out, untouched);
  EXPECT_EQ(detect_out, nullptr);
  EXPECT_EQ(client->send_fb_payload(nullptr, "x", 1), rc::invalid_parameter_error);
  EXPECT_EQ(client->send_proto_payload(nullptr, "x", 1), rc::invalid_parameter_error);
  EXPECT_EQ(client->send_wsc_report(nullptr, 7), rc::deprecated);
  EXPECT_EQ(client->send_wsc_report("report", 0), rc::deprecated);
}

TEST(Facade, SettingsObjectsAreNewAndOutliveTheFacade) {
  auto client = make_client();
  public_settings_iface* one = client->settings();
  public_settings_iface* two = client->settings();
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_NE(one, two);
  one->release();
  client.reset();
  // The hub lives as long as a settings object does.
  EXPECT_EQ(two->add_endpoint("https://localhost:8443"), rc::success);
  EXPECT_EQ(two->remove_endpoint("https://localhost:8443"), rc::success);
  two->release();
}

// The designed teardown calls stop() also when no connect succeeded: nothing to stop, and
// nothing logged as a warning or an error.
TEST(Facade, StopBeforeAnyConnectIsQuiet) {
  auto client = make_client();
  recording_handler handler;
  ASSERT_EQ(client->set_log_handler_ex(&handler, "[%p] [%c] %m"), rc::success);
  ASSERT_EQ(client->set_log_level(lv::dbg), rc::success);
  client->stop();
  EXPECT_EQ(handler.containing("rest client is not running, nothing to stop").size(), 1u);
  for (const auto& line : handler.lines()) {
    EXPECT_TRUE(line.text.rfind("[ERR]", 0) != 0 && line.text.rfind("[WRN]", 0) != 0) << line.text;
  }
}

// A failed check names its URL in the failure line, never the URL's password: through every
// form of check_url.
TEST(Facade, FailedChecksLogTheUrlWithoutItsPassword) {
  auto client = make_client();
  recording_handler handler;
  ASSERT_EQ(client->set_log_handler_ex(&handler, "%m"), rc::success);
  const char* url = "https://user:s3cret-pass@a.test/path?q=1";
  addrinfo hints{};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0x0a000001);
  hints.ai_family = AF_INET;
  hints.ai_addr = reinterpret_cast<sockaddr*>(&address);
  hints.ai_addrlen = sizeof address;
  check_url_result_iface* out = nullptr;
  // Not connected: every check fails inside the library.
  EXPECT_NE(client->check_url(url, &out, false), rc::success);
  EXPECT_NE(client->check_url(url, &hints, &out), rc::success);
  EXPECT_NE(client->check_url_with_metadata(&out, url, "m", 1, false), rc::success);
  EXPECT_NE(client->check_url_with_metadata(&out, url, "m", 1, &hints), rc::success);
  const auto failures = handler.containing("failed to check_url https://user:<redacted>@a.test/path?q=1 because of ");
  EXPECT_EQ(failures.size(), 4u);
  // Whatever precedes the authority, the password that the URL parser reads stays hidden.
  for (const char* odd :
       {" https://user:s3cret-pass@a.test/", "\thttp://user:s3cret-pass@a.test/", "1http://user:s3cret-pass@a.test/",
        "//user:s3cret-pass@a.test/", "http:/user:s3cret-pass@a.test/", "h\xc3\xa9ttp://user:s3cret-pass@a.test/",
        "ht tp://user:s3cret-pass@a.test/"}) {
    EXPECT_NE(client->check_url(odd, &out, false), rc::success) << odd;
  }
  EXPECT_EQ(handler.containing("failed to check_url ").size(), 11u);
  for (const auto& line : handler.lines())
    EXPECT_EQ(line.text.find("s3cret-pass"), std::string::npos) << line.text;
}

// A URL longer than 64 KiB is refused by every form of check_url before anything else is
// done with it, with one line that gives its length instead of its text; a URL of exactly
// 64 KiB goes on to the check (which fails here for want of a connection).
TEST(Facade, UrlsLongerThan64KiBAreInvalidParameters) {
  auto client = make_client();
  recording_handler handler;
  ASSERT_EQ(client->set_log_handler_ex(&handler, "%m"), rc::success);
  addrinfo hints{};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0x0a000001);
  hints.ai_family = AF_INET;
  hints.ai_addr = reinterpret_cast<sockaddr*>(&address);
  hints.ai_addrlen = sizeof address;
  const auto url_of = [](std::size_t size) {
    const std::string head = "http://a.test/";
    return head + std::string(size - head.size(), 'p');
  };
  const std::string at_limit = url_of(64 * 1024);
  const std::string too_long = url_of(64 * 1024 + 1);
  const struct {
    const char* form;
    std::function<int(const std::string&, check_url_result_iface**)> check;
  } forms[] = {
      {"resolve flag", [&](const std::string& url, auto out) { return client->check_url(url.c_str(), out, false); }},
      {"addresses", [&](const std::string& url, auto out) { return client->check_url(url.c_str(), &hints, out); }},
      {"metadata, resolve flag",
       [&](const std::string& url, auto out) {
         return client->check_url_with_metadata(out, url.c_str(), "m", 1, false);
       }},
      {"metadata, addresses",
       [&](const std::string& url, auto out) {
         return client->check_url_with_metadata(out, url.c_str(), "m", 1, &hints);
       }},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.form);
    check_url_result_iface* out = untouched;
    EXPECT_EQ(f.check(too_long, &out), rc::invalid_parameter_error);
    EXPECT_EQ(out, untouched);
    EXPECT_NE(f.check(at_limit, &out), rc::invalid_parameter_error);
  }
  const auto refusals = handler.containing("failed to check_url: url of 65537 bytes is longer than 65536 bytes");
  ASSERT_EQ(refusals.size(), 4u);
  EXPECT_TRUE(std::regex_match(
      refusals[0].text,
      std::regex(R"(velinor-impl\.cpp\(\d+\) failed to check_url: url of 65537 bytes is longer than 65536 bytes)")))
      << refusals[0].text;
  EXPECT_EQ(refusals[0].level, lv::err);
  EXPECT_TRUE(handler.containing(too_long).empty());
}

// A URL cannot fake a line of its own in the embedding program's log: its line end and
// other control bytes reach the handler escaped, inside the one failure line.
TEST(Facade, ControlBytesOfACheckedUrlAreEscapedInItsLines) {
  auto client = make_client();
  recording_handler handler;
  ASSERT_EQ(client->set_log_handler_ex(&handler, "%d{%Y-%b-%d %H:%M:%S} [%4p] %m"), rc::success);
  check_url_result_iface* out = nullptr;
  EXPECT_NE(client->check_url("http://a.test/\n2026-Jan-01 00:00:00 [ ERR] FORGED LINE\x1b[2K", &out, false),
            rc::success);
  EXPECT_EQ(
      handler.containing("failed to check_url http://a.test/\\n2026-Jan-01 00:00:00 [ ERR] FORGED LINE\\x1b[2K").size(),
      1u);
  for (const auto& line : handler.lines()) {
    for (const char c : line.text)
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << line.text;
  }
}

// Whatever the payload sender answers reaches the caller as 0 (here: kept for a resend, no
// payload settings announced yet); a null buffer with a size is 4, its line naming the
// operation called and the bad argument.
TEST(Facade, PayloadAnswers) {
  auto client = make_client();
  recording_handler handler;
  ASSERT_EQ(client->set_log_handler_ex(&handler, "%m"), rc::success);
  EXPECT_EQ(client->send_fb_payload("threat_detect", nullptr, 0), rc::success);
  EXPECT_EQ(client->send_proto_payload("report", "abc", 3), rc::success);
  EXPECT_EQ(client->send_proto_payload("report", nullptr, 5), rc::internal_error);
  EXPECT_EQ(client->send_fb_payload("threat_detect", nullptr, 5), rc::internal_error);
  const auto null_data = handler.containing("payload data pointer is null");
  ASSERT_EQ(null_data.size(), 2u);
  const char* const operations[] = {"send_proto_payload", "send_fb_payload"};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(std::regex_match(null_data[i].text, std::regex(std::string(R"(velinor-impl\.cpp\(\d+\) failed to )") +
                                                               operations[i] + ": payload data pointer is null")))
        << null_data[i].text;
    EXPECT_EQ(null_data[i].level, lv::err);
  }
}

// Creation starts both pools; release joins every thread that the client started.
TEST(Facade, ReleaseLeavesNoThread) {
  // A sanitizer may start a helper thread of its own with the first thread of the process.
  std::thread([] {}).join();
  const std::size_t before = thread_count();
  {
    auto client = make_client();
    EXPECT_GE(thread_count(), before + 8);  // two pools of TaskPool.thread_count (4)
    client->stop();
  }
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
