// The cloud bridge against the fake library (testing/fake-velinor): creation, configuration
// and teardown in their order, failures of each step, URL and file checks answered on the
// event loop, detection payloads and the base stamp.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cf_error.h"
#include "cf_log.h"
#include "clsdk/client.h"
#include "clsdk/threat_detect.h"
#include "clsdk/velkit_error.h"
#include "fake_velinor.h"
#include "recording_log.h"
#include "threat_detect_generated.h"

namespace {

using namespace std::chrono_literals;

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_velinor::reset();
    cf_log_reset();
    cf_log_set(log_);
    config_.set_system_hash("abc");
    config_.set_distrib_id(qv::DI_DEBIAN);
  }

  void TearDown() override {
    fake_velinor::hold_checks(false);  // a test that failed while holding checks ends too
    // As the daemon's teardown does: the pool is joined before the loop goes, so no job still
    // running (a detection send, a check) posts into a destroyed loop.
    if (bridge_) bridge_->stop_checks();
    bridge_.reset();
    loop_.restart();
    loop_.poll();  // answers still queued release their references here
    fake_velinor::reset();
    cf_log_reset();
  }

  // A bridge that connects, as the daemon makes it; the end of its connection attempt is
  // noted in connected_ and failure_.
  std::shared_ptr<clsdk::client_t> make() {
    auto bridge = std::make_shared<clsdk::client_t>(loop_, config_);
    connected_ = false;
    failure_ = nullptr;
    bridge->connect([this](std::exception_ptr failure) {
      connected_ = true;
      failure_ = failure;
    });
    return bridge;
  }

  // A bridge whose first connection attempt waits in the library until released, and a URL
  // check asked meanwhile, whose answers `answered` counts.
  void make_with_a_held_attempt_and_a_check(int& answered) {
    fake_velinor::hold_connect(true);
    bridge_ = make();
    ASSERT_TRUE(run_until([] { return fake_velinor::connect_waiting(); }));
    cl::Url url;
    url.set_url("http://early.example/");
    bridge_->check_url(url, [&answered](const cl::UrlResult&) { ++answered; });
  }

  // Runs the event loop until the predicate holds (generous deadline).
  bool run_until(const std::function<bool()>& predicate) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!predicate()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      loop_.restart();
      loop_.run_for(2ms);
    }
    return true;
  }

  bool logged(const std::string& line) {
    const auto lines = log_->snapshot();
    return std::find(lines.begin(), lines.end(), "0 " + line) != lines.end();
  }

  // The texts of the lines at a level (Debug unless told) that start with the prefix.
  std::vector<std::string> lines_starting(const std::string& prefix, int level = cf_log_debug) {
    const std::string start = std::to_string(level) + " " + prefix;
    std::vector<std::string> found;
    for (const auto& line : log_->snapshot())
      if (line.rfind(start, 0) == 0) found.push_back(line.substr(start.size() - prefix.size()));
    return found;
  }

  boost::asio::io_context loop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{loop_.get_executor()};
  std::shared_ptr<recording_log_t> log_ = std::make_shared<recording_log_t>();
  qv::NimbusDConfig config_;
  std::shared_ptr<clsdk::client_t> bridge_;
  bool connected_ = false;
  std::exception_ptr failure_;
};

// Waits until the stand-in library has been told to stop, or `until` has passed.
void wait_for_the_library_stop(std::chrono::steady_clock::time_point until) {
  const auto library_stopped = [] {
    const auto calls = fake_velinor::record().calls;
    return std::find(calls.begin(), calls.end(), "stop") != calls.end();
  };
  while (!library_stopped() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

cl::Detect detection(const std::string& path, const std::string& name) {
  cl::Detect detect;
  detect.set_origin(qv::APP_SCAN_ENGINE);
  detect.set_path(path);
  detect.set_sha1("00ff");
  detect.set_size(10);
  detect.mutable_virus()->set_type(qv::SE_KNOWN_VIRUS);
  detect.mutable_virus()->set_name(name);
  return detect;
}

TEST_F(Bridge, CreatesConfiguresConnectsAndTearsDownInOrder) {
  bridge_ = make();
  ASSERT_TRUE(run_until([&] { return connected_; }));
  EXPECT_FALSE(failure_);
  auto record = fake_velinor::record();
  EXPECT_EQ(record.calls, (std::vector<std::string>{"CreateVelinor", "settings", "set_log_handler", "set_log_level",
                                                    "set_credentials", "check_tls_material", "connect"}));
  EXPECT_EQ(record.log_levels, std::vector<qvlog::level>{3});
  ASSERT_EQ(record.credentials.size(), 1u);
  EXPECT_EQ(record.credentials[0].client_id, "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(record.credentials[0].system_info.rfind("l.Debian.", 0), 0u);
  EXPECT_EQ(record.credentials[0].platform, client_platforms::pt_linux);
  EXPECT_FALSE(record.credentials[0].beta);
  EXPECT_TRUE(record.handler_installed);
  EXPECT_TRUE(logged("update: Client id= a9993e364706816aba3e25717850c26c9cd0d89d. System info= " +
                     record.credentials[0].system_info + " Platform= pt_linux"));

  // The library's lines enter the daemon's log through the installed handler.
  cf_log_threshold = cf_log_notice;
  EXPECT_TRUE(fake_velinor::emit_log("lib line", qvlog::levels::wrn));
  EXPECT_TRUE(fake_velinor::emit_log("lib detail", qvlog::levels::inf));
  const auto lines = log_->snapshot();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "3 lib line"), lines.end());
  for (const auto& line : lines)
    EXPECT_EQ(line.find("lib detail"), std::string::npos);

  bridge_.reset();
  record = fake_velinor::record();
  EXPECT_EQ(std::vector<std::string>(record.calls.begin() + 7, record.calls.end()),
            (std::vector<std::string>{"stop", "reset_log_handler", "settings release", "release"}));
  EXPECT_EQ(record.clients_alive, 0);
  EXPECT_EQ(record.settings_alive, 0);
  EXPECT_FALSE(record.handler_installed);
}

TEST_F(Bridge, FailuresOfEachStepAreThrownAndLeaveNothing) {
  struct row_t {
    const char* name;
    fake_velinor::script_t script;
    int code;
    std::string what;  // in what(), after the last-error text or the context
    std::vector<std::string> last_calls;
    bool whole = false;  // what is the whole cleaned text the daemon logs
  };
  const auto scripted = [](auto change) {
    fake_velinor::script_t script;
    change(script);
    return script;
  };
  const std::vector<row_t> rows = {
      {"creation",
       scripted([](auto& s) {
         s.create_error = 4;
         s.create_description = "no TLS material";
       }),
       4,
       "no TLS material: cloud::velkit::rc : internal error",
       {}},
      {"null without an error",
       scripted([](auto& s) { s.create_null_without_error = true; }),
       4,
       ": cloud::velkit::rc : internal error",
       {}},
      {"no settings object",
       scripted([](auto& s) { s.settings_null = true; }),
       4,
       "velinor gave no settings object: cloud::velkit::rc : internal error",
       {"settings", "release"}},
      {"log handler",
       scripted([](auto& s) { s.set_log_handler_rc = 6; }),
       6,
       ": cloud::velkit::rc : invalide parameter error",
       {"set_log_handler", "settings release", "release"}},
      {"log level",
       scripted([](auto& s) { s.set_log_level_rc = 9; }),
       9,
       ": cloud::velkit::rc : unintended",
       {"set_log_level", "settings release", "release"}},
      {"credentials",
       scripted([](auto& s) { s.set_credentials_rc = 5; }),
       5,
       ": cloud::velkit::rc : token expired error",
       {"set_credentials", "settings release", "release"}},
      // TLS material that does not load fails the creation, on the caller's thread, with the
      // library's reason, before any connection attempt.
      {"TLS material",
       scripted([](auto& s) {
         s.check_tls_material_rc = 1;
         s.check_tls_material_log = {
             {"2026-Dec-13 15:01:42.2 [ ERR] [1] [velinor] error_handle.h(37) failed to "
              "connect because of ssl error: /etc/tls/client.key empty",
              3}};
       }),
       1,
       "failed to connect velinor!: cloud::velkit::rc : connection error: failed to connect because of ssl error: "
       "/etc/tls/client.key empty",
       {"check_tls_material", "settings release", "release"},
       true},
      {"connect",
       scripted([](auto& s) { s.connect_rc = 1; }),
       1,
       "failed to connect velinor!: cloud::velkit::rc : connection error",
       {"connect", "stop", "reset_log_handler", "settings release", "release"}},
      // Why, when the library wrote it during the call: its last error line's message.
      {"connect with the library's reason",
       scripted([](auto& s) {
         s.connect_rc = 1;
         s.connect_log = {{"2026-Dec-13 15:01:42.1 [ ERR] [1] [rest] ssl_context.cpp(7) first", 3},
                          {"2026-Dec-13 15:01:42.2 [ ERR] [1] [velinor] error_handle.h(37) failed to connect because "
                           "of ssl error: /etc/tls/ca.pem missing",
                           3},
                          {"2026-Dec-13 15:01:42.3 [ WRN] [1] [velinor] a warning", 4}};
       }),
       1,
       "failed to connect velinor!: cloud::velkit::rc : connection error: failed to connect because of ssl error: "
       "/etc/tls/ca.pem missing",
       {"connect", "stop", "reset_log_handler", "settings release", "release"},
       true},
  };
  for (const auto& row : rows) {
    fake_velinor::reset();
    fake_velinor::set_script(row.script);
    // A failed creation is thrown; a failed connect reaches the loop at the end of the attempt,
    // and the bridge goes as its owner lets it go.
    std::exception_ptr failure;
    try {
      const auto bridge = make();
      EXPECT_TRUE(run_until([&] { return connected_; })) << row.name;
      failure = failure_;
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      if (failure) std::rethrow_exception(failure);
      ADD_FAILURE() << row.name << ": no exception";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), clsdk::make_velkit_error_code(row.code)) << row.name;
      EXPECT_NE(std::string(e.what()).find(row.what), std::string::npos) << row.name << ": " << e.what();
      if (row.whole) {
        EXPECT_EQ(std::string(cf_exception_text(e)), row.what) << row.name;
      }
    }
    const auto record = fake_velinor::record();
    EXPECT_EQ(record.clients_alive, 0) << row.name;
    EXPECT_EQ(record.settings_alive, 0) << row.name;
    if (!row.last_calls.empty()) {
      ASSERT_GE(record.calls.size(), row.last_calls.size()) << row.name;
      EXPECT_EQ(
          std::vector<std::string>(record.calls.end() - static_cast<long>(row.last_calls.size()), record.calls.end()),
          row.last_calls)
          << row.name;
    }
  }
  // The last error of the failed creation stays in the library; a later creation that
  // succeeds is not failed by it.
  fake_velinor::reset();
  bridge_ = make();
  EXPECT_EQ(fake_velinor::record().clients_alive, 1);
}

TEST_F(Bridge, UpdateSetsCredentialsAndLevelAgain) {
  bridge_ = make();
  config_.set_debug_sdk(true);
  config_.set_distrib_id(qv::DI_REDOS);
  bridge_->update(config_);
  config_.set_debug_sdk(false);
  bridge_->update(config_);  // unchanged credentials are set again
  auto record = fake_velinor::record();
  EXPECT_EQ(record.log_levels, (std::vector<qvlog::level>{3, 11, 3}));
  ASSERT_EQ(record.credentials.size(), 3u);
  EXPECT_EQ(record.credentials[1].system_info.rfind("x.RED OS.", 0), 0u);
  EXPECT_EQ(record.credentials[1].platform, client_platforms::pt_unknown_unix);
  EXPECT_EQ(record.credentials[2].system_info, record.credentials[1].system_info);

  fake_velinor::script_t failing;
  failing.set_credentials_rc = 4;
  fake_velinor::set_script(failing);
  EXPECT_THROW(bridge_->update(config_), boost::system::system_error);
}

TEST_F(Bridge, UrlCheckPassesTheAddressChainAndAnswersOnTheLoop) {
  fake_velinor::script_t script;
  script.urls["http://a.example/x"] = {0, (1u << 0) | (1u << 17), true};
  fake_velinor::set_script(script);
  bridge_ = make();

  cl::Url url;
  url.set_url("http://a.example/x");
  url.add_address("10.0.0.1");
  url.add_address("::1");
  url.add_address("fe80::1%2");
  std::vector<cl::UrlResult> answers;
  std::thread::id answered_on;
  bridge_->check_url(url, [&](const cl::UrlResult& result) {
    answers.push_back(result);
    answered_on = std::this_thread::get_id();
  });
  EXPECT_TRUE(answers.empty());  // never inside check_url
  ASSERT_TRUE(run_until([&] { return !answers.empty(); }));
  EXPECT_EQ(answered_on, std::this_thread::get_id());
  EXPECT_EQ(answers[0].result(), qv::EC_OK);
  EXPECT_EQ(std::vector<int>(answers[0].categories().begin(), answers[0].categories().end()),
            (std::vector<int>{qv::UC_INFECTION_SOURCE, qv::UC_HOMEWORK}));
  EXPECT_TRUE(
      logged("check_url: http://a.example/x (10.0.0.1, ::1, fe80::1%2): (Known infection source, "
             "Ready-made homeworks)"));

  const auto record = fake_velinor::record();
  ASSERT_EQ(record.url_checks.size(), 1u);
  const auto& call = record.url_checks[0];
  EXPECT_TRUE(call.with_addresses);
  ASSERT_EQ(call.addresses.size(), 3u);
  struct expected_t {
    int family, protocol;
    unsigned addrlen;
    const char* address;
  };
  const expected_t expected[] = {
      {AF_INET, 0, 16, "10.0.0.1"}, {AF_INET6, 41, 28, "::1"}, {AF_INET6, 41, 28, "fe80::1"}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& entry = call.addresses[i];
    EXPECT_EQ(entry.family, expected[i].family) << i;
    EXPECT_EQ(entry.sa_family, expected[i].family) << i;
    EXPECT_EQ(entry.protocol, expected[i].protocol) << i;
    EXPECT_EQ(entry.addrlen, expected[i].addrlen) << i;
    EXPECT_EQ(entry.address, expected[i].address) << i;
    EXPECT_EQ(entry.socktype, 0) << i;
    EXPECT_EQ(entry.flags, 0) << i;
    EXPECT_FALSE(entry.canonname) << i;
    EXPECT_EQ(entry.port, 0u) << i;
    EXPECT_EQ(entry.flowinfo, 0u) << i;
    EXPECT_EQ(entry.scope_id, 0u) << i;  // the zone of fe80::1%2 is not passed on
  }
  EXPECT_EQ(record.results_alive, 0);  // released after reading
}

TEST_F(Bridge, UrlCheckWithoutAddressesAsksWithoutResolving) {
  bridge_ = make();
  cl::Url url;
  url.set_url("https://b.example/");
  int answered = 0;
  bridge_->check_url(url, [&](const cl::UrlResult& result) {
    EXPECT_EQ(result.result(), qv::EC_OK);
    EXPECT_EQ(result.categories_size(), 0);
    ++answered;
  });
  ASSERT_TRUE(run_until([&] { return answered == 1; }));
  const auto record = fake_velinor::record();
  ASSERT_EQ(record.url_checks.size(), 1u);
  EXPECT_FALSE(record.url_checks[0].with_addresses);
  EXPECT_FALSE(record.url_checks[0].resolve);
  EXPECT_TRUE(logged("check_url: https://b.example/ (): OK"));
}

TEST_F(Bridge, UrlCheckWithAHostNameIsRefusedBeforeQueueing) {
  fake_velinor::script_t script;
  script.urls["http://c.example/"] = {0, 1, true, true};  // even a verdict the cache holds
  fake_velinor::set_script(script);
  bridge_ = make();
  cl::Url url;
  url.set_url("http://c.example/");
  url.add_address("10.0.0.2");
  url.add_address("c.example");
  bool answered = false;
  EXPECT_THROW(bridge_->check_url(url, [&](const cl::UrlResult&) { answered = true; }), boost::system::system_error);
  // A check queued afterwards is the only one the library sees.
  url.clear_address();
  url.set_url("http://after.example/");
  bool after = false;
  bridge_->check_url(url, [&](const cl::UrlResult&) { after = true; });
  ASSERT_TRUE(run_until([&] { return after; }));
  EXPECT_FALSE(answered);
  const auto record = fake_velinor::record();
  ASSERT_EQ(record.url_checks.size(), 1u);
  EXPECT_EQ(record.url_checks[0].url, "http://after.example/");
  EXPECT_EQ(record.cached_url_checks, std::vector<std::string>{"http://after.example/"});
}

TEST_F(Bridge, UrlCheckFailuresBecomeTheAnswersResult) {
  fake_velinor::script_t script;
  script.urls["http://net.example/"] = {1, 0, true};
  script.urls["http://none.example/"] = {0, 0, false};  // success without a result object
  script.urls["http://gone.example/"] = {0, std::uint64_t{1} << 30, true};
  script.urls["http://user:pw@secret.example/"] = {5, 0, false};
  fake_velinor::set_script(script);
  bridge_ = make();
  struct row_t {
    const char* url;
    qv::ErrorCode result;
    const char* line;
  };
  const row_t rows[] = {
      {"http://net.example/", qv::EC_NETWORK_ERROR,
       "check_url error: http://net.example/ (): cloud::velkit::rc : connection error"},
      {"http://none.example/", qv::EC_UNEXPECTED_ERROR,
       "check_url error: http://none.example/ (): cloud::velkit unrecognizable error"},
      {"http://gone.example/", qv::EC_RECORD_NOT_FOUND, "check_url: http://gone.example/ (): Record not found"},
      {"http://user:pw@secret.example/", qv::EC_INVALID_TOKEN,
       "check_url error: http://user:<redacted>@secret.example/ (): cloud::velkit::rc : token expired error"},
  };
  std::map<std::string, cl::UrlResult> answers;
  for (const auto& row : rows) {
    cl::Url url;
    url.set_url(row.url);
    bridge_->check_url(url, [&answers, key = std::string(row.url)](const cl::UrlResult& r) { answers[key] = r; });
  }
  ASSERT_TRUE(run_until([&] { return answers.size() == std::size(rows); }));
  for (const auto& row : rows) {
    EXPECT_EQ(answers[row.url].result(), row.result) << row.url;
    EXPECT_EQ(answers[row.url].categories_size(), 0) << row.url;
    EXPECT_TRUE(logged(row.line)) << row.line;
  }
  for (const auto& line : log_->snapshot())
    EXPECT_EQ(line.find(":pw@"), std::string::npos) << line;
}

TEST_F(Bridge, FileChecksMapVerdictsAndFailures) {
  fake_velinor::script_t script;
  script.hashes["h129"] = {0, 129, "EICAR", true};
  script.hashes["h-1"] = {0, -1, "", true};
  script.hashes["h0"] = {0, 0, "", true};
  script.hashes["h131"] = {0, 131, "Odd", true};
  script.hashes["fail"] = {7, 0, "", false};
  fake_velinor::set_script(script);
  bridge_ = make();
  struct row_t {
    const char* hash;
    qv::ErrorCode result;
    int virus;  // 0: none
    std::string line;
  };
  const row_t rows[] = {
      {"h129", qv::EC_OK, qv::SE_KNOWN_VIRUS, "check_detection: \"/p/h129\": Known virus: \"EICAR\""},
      {"h-1", qv::EC_RECORD_NOT_FOUND, 0, "check_detection: \"/p/h-1\": Unknown by cloud"},
      {"h0", qv::EC_OK, 0, "check_detection: \"/p/h0\": Clean"},
      {"h131", qv::EC_UNEXPECTED_ERROR, 0, "check_detection: \"/p/h131\": Unexpected virusType=131 virusName=\"Odd\""},
      {"fail", qv::EC_HOST_OFFLINE, 0, "check_detection error: \"/p/fail\": cloud::velkit::rc : disabled"},
  };
  std::map<std::string, cl::FileResult> answers;
  for (const auto& row : rows) {
    cl::File file;
    file.set_sha1(row.hash);
    file.set_path(std::string("/p/") + row.hash);
    file.set_size(1);
    bridge_->check_file(file, [&answers, key = std::string(row.hash)](const cl::FileResult& r) { answers[key] = r; });
  }
  ASSERT_TRUE(run_until([&] { return answers.size() == std::size(rows); }));
  for (const auto& row : rows) {
    const auto& answer = answers[row.hash];
    EXPECT_EQ(answer.result(), row.result) << row.hash;
    EXPECT_EQ(answer.has_virus(), row.virus != 0) << row.hash;
    if (row.virus) {
      EXPECT_EQ(answer.virus().type(), row.virus);
      EXPECT_EQ(answer.virus().name(), "EICAR");
    }
    EXPECT_TRUE(logged(row.line)) << row.line;
  }
  EXPECT_EQ(lines_starting("check_detection: complete").size(), std::size(rows));
  EXPECT_EQ(fake_velinor::record().results_alive, 0);
}

TEST_F(Bridge, CachedVerdictsAreAnsweredOnTheLoopWithoutWaitingForTheChecksBeforeThem) {
  // A verdict the library's cache holds never reaches the pool: it is answered on the event
  // loop (never inside the call), as the pool answers it, while a cold check still waits on
  // the service; answers go in the order the checks completed.
  fake_velinor::script_t script;
  script.urls["http://hit.example/"] = {0, (1u << 0) | (1u << 17), true, true};
  script.urls["http://gone.example/"] = {0, std::uint64_t{1} << 30, true, true};
  script.hashes["h129"] = {0, 129, "EICAR", true, true};
  fake_velinor::set_script(script);
  bridge_ = make();
  fake_velinor::hold_checks(true);
  const auto loop_thread = std::this_thread::get_id();
  // Shared with the callbacks: answers of a failed run still arrive during the teardown.
  struct seen_t {
    std::vector<std::string> order;
    std::map<std::string, cl::UrlResult> urls;
    cl::FileResult file;
  };
  const auto seen = std::make_shared<seen_t>();
  auto& order = seen->order;
  const auto ask_url = [&](const char* text, const char* address) {
    cl::Url url;
    url.set_url(text);
    if (address) url.add_address(address);
    bridge_->check_url(url, [seen, loop_thread, key = std::string(text)](const cl::UrlResult& result) {
      EXPECT_EQ(std::this_thread::get_id(), loop_thread);
      seen->urls[key] = result;
      seen->order.push_back(key);
    });
  };
  ask_url("http://cold.example/", nullptr);
  ASSERT_TRUE(run_until([] { return fake_velinor::checks_waiting() == 1; }));
  ask_url("http://hit.example/", "10.0.0.1");
  cl::File file;
  file.set_sha1("h129");
  file.set_path("/p/h129");
  file.set_size(1);
  bridge_->check_file(file, [seen, loop_thread](const cl::FileResult& result) {
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    seen->file = result;
    seen->order.push_back("h129");
  });
  ask_url("http://gone.example/", nullptr);
  EXPECT_TRUE(order.empty());  // never inside the calls
  ASSERT_TRUE(run_until([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"http://hit.example/", "h129", "http://gone.example/"}));
  EXPECT_EQ(fake_velinor::checks_waiting(), 1);

  const auto& hit = seen->urls["http://hit.example/"];
  EXPECT_EQ(hit.result(), qv::EC_OK);
  EXPECT_EQ(std::vector<int>(hit.categories().begin(), hit.categories().end()),
            (std::vector<int>{qv::UC_INFECTION_SOURCE, qv::UC_HOMEWORK}));
  EXPECT_EQ(seen->urls["http://gone.example/"].result(), qv::EC_RECORD_NOT_FOUND);
  EXPECT_EQ(seen->file.result(), qv::EC_OK);
  EXPECT_EQ(seen->file.virus().type(), qv::SE_KNOWN_VIRUS);
  EXPECT_EQ(seen->file.virus().name(), "EICAR");
  EXPECT_TRUE(logged("check_url: http://hit.example/ (10.0.0.1): (Known infection source, Ready-made homeworks)"));
  EXPECT_TRUE(logged("check_url: http://gone.example/ (): Record not found"));
  EXPECT_TRUE(logged("check_detection: \"/p/h129\": Known virus: \"EICAR\""));
  EXPECT_EQ(lines_starting("check_detection: complete").size(), 1u);

  fake_velinor::hold_checks(false);
  ASSERT_TRUE(run_until([&] { return order.size() == 4; }));
  EXPECT_EQ(order.back(), "http://cold.example/");
  const auto record = fake_velinor::record();
  ASSERT_EQ(record.url_checks.size(), 1u);  // only the cold check reached the full check
  EXPECT_EQ(record.url_checks[0].url, "http://cold.example/");
  EXPECT_TRUE(record.hash_checks.empty());
  EXPECT_EQ(record.cached_hash_checks, std::vector<std::string>{"h129"});
  EXPECT_EQ(record.results_alive, 0);
}

// The checks of an asker that has left and have not started are dropped, URL and file checks
// alike, their callbacks destroyed on the event loop; checks without an asker and detection
// sends in the queue still go on.
TEST_F(Bridge, ChecksOfAnAskerThatHasLeftAreDroppedUnrun) {
  bridge_ = make();
  fake_velinor::hold_checks(true);
  const std::size_t threads = clsdk::pool_size(boost::thread::physical_concurrency());
  const auto left = std::make_shared<std::atomic<bool>>(false);
  // Each callback holds a witness that notes the thread it is destroyed on.
  std::mutex mutex;
  std::vector<std::thread::id> destroyed_on;
  const auto witness = [&] {
    return std::shared_ptr<void>(nullptr, [&](void*) {
      std::lock_guard lock(mutex);
      destroyed_on.push_back(std::this_thread::get_id());
    });
  };
  int answered = 0;
  int answered_after_leaving = 0;
  const auto ask_url = [&](const std::string& text, const clsdk::client_t::asker_t& asker, int* count) {
    cl::Url url;
    url.set_url(text);
    bridge_->check_url(
        url, [count, w = witness()](const cl::UrlResult&) { ++*count; }, asker);
  };
  for (std::size_t i = 0; i < threads; ++i)
    ask_url("http://held.example/" + std::to_string(i), left, &answered);
  ASSERT_TRUE(run_until([&] { return fake_velinor::checks_waiting() == static_cast<int>(threads); }));
  for (int i = 0; i < 50; ++i) {
    ask_url("http://queued.example/" + std::to_string(i), left, &answered_after_leaving);
    cl::File file;
    file.set_sha1("queued" + std::to_string(i));
    file.set_path("/q");
    file.set_size(1);
    bridge_->check_file(
        file, [&answered_after_leaving, w = witness()](const cl::FileResult&) { ++answered_after_leaving; }, left);
  }
  int without_asker = 0;
  ask_url("http://anonymous.example/", nullptr, &without_asker);
  cl::Detect detect;
  detect.set_origin(qv::APP_SCAN_ENGINE);
  detect.set_path("/home/u/x.exe");
  detect.set_sha1("00ff");
  detect.set_size(10);
  detect.mutable_virus()->set_type(qv::SE_KNOWN_VIRUS);
  detect.mutable_virus()->set_name("Kept");
  bridge_->on_detect(detect);
  left->store(true);
  fake_velinor::hold_checks(false);
  ASSERT_TRUE(run_until([&] {
    std::lock_guard lock(mutex);
    return answered == static_cast<int>(threads) && without_asker == 1 && destroyed_on.size() >= threads + 101;
  }));
  EXPECT_TRUE(run_until([&] { return logged("on_detect: Notified /home/u/x.exe: Kept"); }));
  EXPECT_EQ(answered_after_leaving, 0);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(destroyed_on.size(), threads + 101);
    for (const auto& id : destroyed_on)
      EXPECT_EQ(id, std::this_thread::get_id());
  }
  const auto record = fake_velinor::record();
  EXPECT_EQ(record.url_checks.size(), threads + 1);
  EXPECT_TRUE(record.hash_checks.empty());
  EXPECT_EQ(record.payloads.size(), 1u);
}

TEST_F(Bridge, ManyChecksAtOnceAreEachAnsweredOnTheLoop) {
  bridge_ = make();
  constexpr int count = 300;
  int answered = 0;
  const auto loop_thread = std::this_thread::get_id();
  for (int i = 0; i < count; ++i) {
    cl::Url url;
    url.set_url("http://many.example/" + std::to_string(i));
    url.add_address("192.0.2." + std::to_string(i % 250));
    bridge_->check_url(url, [&](const cl::UrlResult&) {
      EXPECT_EQ(std::this_thread::get_id(), loop_thread);
      ++answered;
    });
    cl::File file;
    file.set_sha1(std::to_string(i));
    file.set_path("/f");
    file.set_size(0);
    bridge_->check_file(file, [&](const cl::FileResult&) { ++answered; });
  }
  ASSERT_TRUE(run_until([&] { return answered == 2 * count; }));
  const auto record = fake_velinor::record();
  EXPECT_EQ(record.url_checks.size(), static_cast<std::size_t>(count));
  EXPECT_EQ(record.hash_checks.size(), static_cast<std::size_t>(count));
  EXPECT_EQ(record.results_alive, 0);
}

TEST_F(Bridge, ACheckInFlightKeepsTheBridgeUntilItsAnswerReachesTheLoop) {
  bridge_ = make();
  fake_velinor::hold_checks(true);
  cl::Url url;
  url.set_url("http://slow.example/");
  bool answered = false;
  bridge_->check_url(url, [&](const cl::UrlResult&) { answered = true; });
  ASSERT_TRUE(run_until([] { return fake_velinor::checks_waiting() == 1; }));
  std::weak_ptr<clsdk::client_t> weak = bridge_;
  bridge_.reset();  // the application lets go while the library is still answering
  EXPECT_FALSE(weak.expired());
  fake_velinor::hold_checks(false);
  ASSERT_TRUE(run_until([&] { return answered; }));
  ASSERT_TRUE(run_until([&] { return weak.expired(); }));
  // The teardown ran on the event loop's thread, never on a pool thread.
  const auto record = fake_velinor::record();
  EXPECT_EQ(record.clients_alive, 0);
  EXPECT_EQ(record.release_thread, std::this_thread::get_id());
}

TEST_F(Bridge, StopChecksWaitsForTheRunningCheckAndDropsTheRest) {
  // What the application object does before its event loop goes: after stop_checks no pool
  // thread runs; the running check's answer is queued on the loop, later checks get none,
  // not even those the library's cache could answer.
  fake_velinor::script_t script;
  script.urls["http://cached.example/"] = {0, 1, true, true};
  fake_velinor::set_script(script);
  bridge_ = make();
  fake_velinor::hold_checks(true);
  cl::Url url;
  url.set_url("http://slow.example/");
  int answered = 0;
  bridge_->check_url(url, [&](const cl::UrlResult&) { ++answered; });
  ASSERT_TRUE(run_until([] { return fake_velinor::checks_waiting() == 1; }));
  std::thread stopper([this] { bridge_->stop_checks(); });
  fake_velinor::hold_checks(false);
  stopper.join();
  bridge_->check_url(url, [&](const cl::UrlResult&) { ++answered; });
  cl::Url cached;
  cached.set_url("http://cached.example/");
  bridge_->check_url(cached, [&](const cl::UrlResult&) { ++answered; });
  loop_.restart();
  loop_.poll();
  EXPECT_EQ(answered, 1);
  std::weak_ptr<clsdk::client_t> weak = bridge_;
  bridge_.reset();
  EXPECT_TRUE(weak.expired());
  const auto record = fake_velinor::record();
  EXPECT_EQ(record.url_checks.size(), 1u);
  EXPECT_EQ(record.clients_alive, 0);
  EXPECT_EQ(record.release_thread, std::this_thread::get_id());
}

TEST_F(Bridge, AnswersALoopNeverRanGoWithTheLoopAndLetTheBridgeGo) {
  // Answers finished while the event loop does not run wait on it together; a loop destroyed
  // without running them lets them go, and with them the bridge and its library.
  auto loop = std::make_unique<boost::asio::io_context>();
  auto bridge = std::make_shared<clsdk::client_t>(*loop, config_);
  bridge->connect({});
  cl::Url url;
  url.set_url("http://unanswered.example/");
  int answered = 0;
  for (int i = 0; i < 3; ++i)
    bridge->check_url(url, [&](const cl::UrlResult&) { ++answered; });
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (fake_velinor::record().url_checks.size() < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  ASSERT_EQ(fake_velinor::record().url_checks.size(), 3u);
  bridge->stop_checks();  // the three answers are on the loop now
  std::weak_ptr<clsdk::client_t> weak = bridge;
  bridge.reset();
  EXPECT_FALSE(weak.expired());  // held by the answers
  loop.reset();
  EXPECT_EQ(answered, 0);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(fake_velinor::record().clients_alive, 0);
}

TEST_F(Bridge, DetectionsAreSentAsThreatDetectPayloads) {
  bridge_ = make();
  cl::Detect detect;
  detect.set_origin(qv::APP_SCAN_ENGINE);
  detect.set_path("/home/u/x.exe");
  detect.set_sha1("00ff");
  detect.set_size(10);
  detect.mutable_virus()->set_type(qv::SE_UNKNOWN_VIRUS);
  detect.mutable_virus()->set_name("Heur.X");
  bridge_->on_detect(detect);
  EXPECT_TRUE(run_until([&] { return logged("on_detect: Notified /home/u/x.exe: Heur.X"); }));

  // Application information: without a base stamp, or with the one held, nothing changes.
  qv::SEAppInfo info;
  bridge_->use_appinfo(info);
  info.set_base_stamp(0);
  bridge_->use_appinfo(info);
  EXPECT_TRUE(lines_starting("use_appinfo").empty());
  info.set_base_stamp(1700000000);
  bridge_->use_appinfo(info);
  bridge_->use_appinfo(info);
  EXPECT_EQ(lines_starting("use_appinfo"), std::vector<std::string>{"use_appinfo: timestamp changed to 1700000000"});
  EXPECT_EQ(bridge_->base_stamp(), 1700000000u);

  fake_velinor::script_t script;
  script.send_fb_payload_rc = 4;
  fake_velinor::set_script(script);
  bridge_->on_detect(detect);  // a library failure is logged, not thrown
  EXPECT_TRUE(run_until([&] { return logged("on_detect: /home/u/x.exe: cloud::velkit::rc : internal error"); }));

  const auto record = fake_velinor::record();
  ASSERT_EQ(record.payloads.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& [name, bytes] = record.payloads[i];
    EXPECT_EQ(name, "threat_detect");
    flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(clsdk::fb::VerifySizePrefixedThreatDetectBuffer(verifier));
    const auto* event = clsdk::fb::GetSizePrefixedThreatDetect(bytes.data());
    EXPECT_EQ(event->file()->path()->str(), "/home/u/x.exe");
    EXPECT_EQ(event->virus()->threat_type(), 4u);
    EXPECT_EQ(event->virus()->base_stamp(), i == 0 ? 0u : 1700000000u);
  }
}

// A service slow to take a detection must not hold up the event loop: the send waits on a
// pool thread while the loop answers other checks.
TEST_F(Bridge, ADetectionWaitingOnTheServiceLeavesTheLoopFree) {
  bridge_ = make();
  fake_velinor::hold_checks(true);
  // Should the send run on this thread, the hold is lifted after the deadline so that the
  // test ends (and fails) instead of hanging.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    fake_velinor::hold_checks(false);
  });
  cl::Detect detect;
  detect.set_origin(qv::APP_SCAN_ENGINE);
  detect.set_path("/home/u/slow.exe");
  detect.set_sha1("00ff");
  detect.set_size(10);
  detect.mutable_virus()->set_type(qv::SE_KNOWN_VIRUS);
  detect.mutable_virus()->set_name("Slow");
  bridge_->on_detect(detect);
  const bool waiting_elsewhere = run_until([] { return fake_velinor::checks_waiting() == 1; });
  // Meanwhile the loop runs: a timer fires while the send is still held.
  boost::asio::steady_timer timer(loop_, 0ms);
  bool fired = false;
  timer.async_wait([&](const boost::system::error_code&) { fired = true; });
  EXPECT_TRUE(run_until([&] { return fired; }));
  EXPECT_EQ(fake_velinor::checks_waiting(), waiting_elsewhere ? 1 : 0);
  done = true;
  watchdog.join();
  EXPECT_TRUE(waiting_elsewhere);
  EXPECT_TRUE(run_until([&] { return logged("on_detect: Notified /home/u/slow.exe: Slow"); }));
  EXPECT_EQ(fake_velinor::record().payloads.size(), 1u);
}

// The library's first connection attempt runs on the pool: the event loop goes on while the
// attempt waits for the service, and checks and sends asked meanwhile enter the library once
// it is over.
TEST_F(Bridge, ConnectsOnThePoolAndChecksWaitForTheAttempt) {
  int answered = 0;
  ASSERT_NO_FATAL_FAILURE(make_with_a_held_attempt_and_a_check(answered));
  bridge_->on_detect(detection("/early", "Early"));
  boost::asio::steady_timer timer(loop_, 0ms);
  bool fired = false;
  timer.async_wait([&](const boost::system::error_code&) { fired = true; });
  EXPECT_TRUE(run_until([&] { return fired; }));
  EXPECT_TRUE(fake_velinor::connect_waiting());
  EXPECT_FALSE(connected_);

  fake_velinor::hold_connect(false);
  ASSERT_TRUE(run_until([&] { return connected_ && answered == 1 && logged("on_detect: Notified /early: Early"); }));
  EXPECT_FALSE(failure_);
  const auto record = fake_velinor::record();
  EXPECT_EQ(record.entered_at_connected, 0);  // nothing entered the library before connect returned
  EXPECT_EQ(record.entered.size(), 2u);
}

// Stopping the checks ends the connection attempt at any moment of it, drops what waited for
// it, and the attempt's end never reaches the loop: an attempt that waits in the library (for
// the service) ends at the library's stop; one that enters the library only after that stop
// (which the library's connect then takes no note of) ends at a later one.
TEST_F(Bridge, StopChecksEndsTheConnectionAttemptAtAnyMoment) {
  const struct {
    const char* name;
    bool stop_before_entry;
  } rows[] = {
      {"the attempt waits in the library", false},
      {"the stop lands before the attempt enters the library", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake_velinor::reset();
    int answered = 0;
    if (row.stop_before_entry) {
      fake_velinor::hold_connect(true);
      fake_velinor::hold_connect_entry(true);
      bridge_ = make();
      ASSERT_TRUE(run_until([] { return fake_velinor::connect_at_entry(); }));
      cl::Url url;
      url.set_url("http://early.example/");
      bridge_->check_url(url, [&answered](const cl::UrlResult&) { ++answered; });
    } else {
      ASSERT_NO_FATAL_FAILURE(make_with_a_held_attempt_and_a_check(answered));
    }
    // Lets the attempt into the library once the stop has reached the library. Should no stop
    // end the attempt, the holds are lifted after the deadline so that the test ends (and
    // fails) instead of hanging.
    std::atomic<bool> stopped{false};
    std::atomic<bool> lifted{false};
    std::thread helper([&] {
      const auto until = std::chrono::steady_clock::now() + 20s;
      wait_for_the_library_stop(until);
      fake_velinor::hold_connect_entry(false);
      while (!stopped && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
      if (!stopped) {
        lifted = true;
        fake_velinor::hold_connect(false);
      }
    });
    bridge_->stop_checks();
    stopped = true;
    helper.join();
    EXPECT_FALSE(lifted) << "the attempt went on after the stop";
    EXPECT_FALSE(fake_velinor::connect_waiting());
    loop_.restart();
    loop_.poll();
    EXPECT_FALSE(connected_);
    EXPECT_EQ(answered, 0);
    EXPECT_TRUE(fake_velinor::record().url_checks.empty());
    bridge_.reset();
  }
}

// Detection sends wait for the service: they take their share of the pool's threads at most,
// however many wait, and the other threads stay with the checks.
TEST_F(Bridge, DetectionSendsTakeTheirShareOfThePoolAtMost) {
  bridge_ = make();
  ASSERT_TRUE(run_until([&] { return connected_; }));
  fake_velinor::hold_checks(true);
  const unsigned threads = clsdk::pool_size(boost::thread::physical_concurrency());
  const unsigned share = clsdk::send_share(threads);
  ASSERT_LT(share, threads);
  for (unsigned i = 0; i < 2 * threads; ++i)
    bridge_->on_detect(detection("/held/" + std::to_string(i), "Held"));
  ASSERT_TRUE(run_until([&] { return fake_velinor::checks_waiting() == static_cast<int>(share); }));
  const auto asker = std::make_shared<std::atomic<bool>>(false);
  unsigned answered = 0;
  for (unsigned i = 0; i < threads; ++i) {
    cl::Url url;
    url.set_url("http://check.example/" + std::to_string(i));
    bridge_->check_url(
        url, [&](const cl::UrlResult&) { ++answered; }, asker);
  }
  ASSERT_TRUE(run_until([&] { return fake_velinor::checks_waiting() == static_cast<int>(threads); }));
  const auto entered = fake_velinor::record().entered;
  EXPECT_EQ(std::count(entered.begin(), entered.end(), "threat_detect"), static_cast<long>(share));
  EXPECT_EQ(entered.size(), threads);

  fake_velinor::hold_checks(false);
  EXPECT_TRUE(run_until([&] { return answered == threads && fake_velinor::payloads_sent() == 2 * threads; }));
  EXPECT_EQ(bridge_->dropped_sends(), 0u);
}

// Sends waiting for a thread go ahead of the checks' turns while fewer than their share run:
// with every thread busy with the checks of many clients, the thread that comes free next
// takes the waiting send, not another client's check.
TEST_F(Bridge, WaitingSendsGoAheadOfTheChecksTurns) {
  bridge_ = make();
  ASSERT_TRUE(run_until([&] { return connected_; }));
  fake_velinor::hold_checks(true);
  const unsigned threads = clsdk::pool_size(boost::thread::physical_concurrency());
  // Twice as many clients as threads, two checks each: every thread holds a check, and every
  // client has its turn waiting.
  std::vector<std::shared_ptr<std::atomic<bool>>> askers;
  unsigned answered = 0;
  for (unsigned a = 0; a < 2 * threads; ++a) {
    askers.push_back(std::make_shared<std::atomic<bool>>(false));
    for (int k = 0; k < 2; ++k) {
      cl::Url url;
      url.set_url("http://busy.example/" + std::to_string(a) + "/" + std::to_string(k));
      bridge_->check_url(
          url, [&](const cl::UrlResult&) { ++answered; }, askers.back());
    }
  }
  ASSERT_TRUE(run_until([&] { return fake_velinor::checks_waiting() == static_cast<int>(threads); }));
  bridge_->on_detect(detection("/urgent", "Urgent"));
  fake_velinor::let_checks_through(1);
  ASSERT_TRUE(run_until([&] { return fake_velinor::record().entered.size() == threads + 1; }));
  EXPECT_EQ(fake_velinor::record().entered.back(), "threat_detect");

  fake_velinor::hold_checks(false);
  EXPECT_TRUE(run_until([&] { return answered == 4 * threads && fake_velinor::payloads_sent() == 1; }));
}

// The queue of sends is bounded by count and by bytes: a detection beyond it is dropped,
// counted and logged (the first of a run as a Warning, the others at Debug, the run's count
// as a Warning once the queue takes a send again); every one it took is sent.
TEST_F(Bridge, DetectionsBeyondTheSendQueueAreDroppedCountedAndLogged) {
  const unsigned share = clsdk::send_share(clsdk::pool_size(boost::thread::physical_concurrency()));
  // A send weighs about its notification: 16 MiB hold 15 detections with 1 MiB paths (each a
  // little more than 1 MiB). A client's path shows in a line as its first 256 bytes.
  const struct {
    const char* name;
    std::size_t path_size;
    std::size_t offered;  // after the sends that hold the share's threads
    std::size_t taken;
  } rows[] = {
      {"count", 16, clsdk::client_t::max_queued_sends + 3, clsdk::client_t::max_queued_sends},
      {"bytes", 1024 * 1024, 24, clsdk::client_t::max_queued_send_bytes / (1024 * 1024) - 1},
  };
  const auto shown = [](const std::string& path) {
    if (path.size() <= 256) return path;
    return path.substr(0, 256) + "...(" + std::to_string(path.size() - 256) + " bytes more)";
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bridge_ = make();
    ASSERT_TRUE(run_until([&] { return connected_; }));
    fake_velinor::hold_checks(true);
    for (unsigned i = 0; i < share; ++i)
      bridge_->on_detect(detection("/running/" + std::to_string(i), "Held"));
    ASSERT_TRUE(run_until([&] { return fake_velinor::checks_waiting() == static_cast<int>(share); }));
    const auto path_of = [&](std::size_t i) {
      const std::string number = "/" + std::to_string(i);
      return std::string(row.path_size - number.size(), 'p') + number;
    };
    for (std::size_t i = 0; i < row.offered; ++i)
      bridge_->on_detect(detection(path_of(i), "Queued"));
    const std::uint64_t dropped = bridge_->dropped_sends();
    EXPECT_EQ(dropped, row.offered - row.taken);
    const std::size_t taken = row.offered - dropped;
    // The first of the run names the detection and how many wait; the others are at Debug.
    const auto warnings = lines_starting("on_detect: Send queue full (", cf_log_warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "on_detect: Send queue full (" + std::to_string(taken) +
                               " detections waiting for the service): " + shown(path_of(taken)) +
                               " dropped, later detections are dropped until it has room");
    EXPECT_EQ(lines_starting("on_detect: Send queue full: ").size(), dropped - 1);
    EXPECT_TRUE(logged("on_detect: Send queue full: " + shown(path_of(row.offered - 1)) + " dropped"));

    fake_velinor::hold_checks(false);
    EXPECT_TRUE(run_until([&] { return fake_velinor::payloads_sent() == share + taken; }));
    EXPECT_TRUE(run_until([&] { return logged("on_detect: Notified " + shown(path_of(0)) + ": Queued"); }));
    bridge_->on_detect(detection("/after", "Taken"));
    const auto summary = "on_detect: " + std::to_string(dropped) +
                         " detections dropped while the send queue was full (" + std::to_string(dropped) + " in all)";
    EXPECT_EQ(lines_starting("on_detect: " + std::to_string(dropped) + " detections", cf_log_warning),
              std::vector<std::string>{summary});
    EXPECT_TRUE(run_until([&] { return logged("on_detect: Notified /after: Taken"); }));
    EXPECT_EQ(fake_velinor::payloads_sent(), share + taken + 1);
    bridge_->stop_checks();
    bridge_.reset();
    fake_velinor::reset();
    log_ = std::make_shared<recording_log_t>();
    cf_log_set(log_);
  }
}

// Detections still queued when the checks stop are dropped (the running sends end at the
// library's stop): the stop counts them, with their bytes as the send queue counts them, in
// one Warning, as the queue counts its own drops.
TEST_F(Bridge, DetectionsWaitingAtTheStopAreCountedInOneWarning) {
  bridge_ = make();
  ASSERT_TRUE(run_until([&] { return connected_; }));
  const unsigned share = clsdk::send_share(clsdk::pool_size(boost::thread::physical_concurrency()));
  constexpr unsigned offered = 30;
  ASSERT_LT(share, offered);
  fake_velinor::hold_checks(true);
  std::size_t payload_bytes = 0;  // of the queued ones: the notifications and their shown texts
  for (unsigned i = 0; i < offered; ++i) {
    const auto detect = detection("/waiting/" + std::to_string(i), "Waiting");
    bridge_->on_detect(detect);
    if (i >= share)
      payload_bytes +=
          clsdk::encode_threat_detect(detect, 0).size() + detect.path().size() + detect.virus().name().size();
  }
  ASSERT_TRUE(run_until([&] { return fake_velinor::checks_waiting() == static_cast<int>(share); }));
  EXPECT_EQ(bridge_->queued_jobs(), offered - share);

  // The running sends go on once the stop has reached the library (the stand-in's stop does
  // not end them by itself); should the stop not come, the hold is lifted after the deadline
  // so that the test ends (and fails) instead of hanging.
  std::thread helper([] {
    wait_for_the_library_stop(std::chrono::steady_clock::now() + 20s);
    fake_velinor::hold_checks(false);
  });
  bridge_->stop_checks();
  helper.join();
  EXPECT_EQ(fake_velinor::payloads_sent(), share);
  EXPECT_EQ(bridge_->queued_jobs(), 0u);

  const auto warnings = lines_starting("on_detect: ", cf_log_warning);
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(log_->snapshot());
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(
      warnings[0], parts,
      std::regex(
          R"(on_detect: ([0-9]+) detections dropped at the stop, still waiting for the service \(([0-9]+) bytes\))")))
      << warnings[0];
  EXPECT_EQ(std::stoul(parts[1]), offered - share);
  // A send weighs its notification and shown texts, and the little the send keeps beside them.
  const std::size_t bytes = std::stoul(parts[2]);
  EXPECT_GE(bytes, payload_bytes);
  EXPECT_LE(bytes, payload_bytes + (offered - share) * 512);
  EXPECT_EQ(bridge_->dropped_sends(), 0u);  // not the queue's own drops

  // A second stop (the teardown's) drops nothing more and says nothing more.
  std::weak_ptr<clsdk::client_t> weak = bridge_;
  bridge_.reset();
  ASSERT_TRUE(run_until([&] { return weak.expired(); }));
  EXPECT_EQ(lines_starting("on_detect: ", cf_log_warning).size(), 1u);
}

}  // namespace
