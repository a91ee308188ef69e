// The cloud bridge over the real libvelinor.so and the cloud-double program: a URL with its
// numeric addresses and a file hash checked through the service, and, with no reachable
// endpoint, an uncached check answered with the token error.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cf_log.h"
#include "cloud-double/double_process.h"
#include "clsdk/client.h"
#include "environment_guard.h"
#include "recording_log.h"

namespace {

using namespace std::chrono_literals;
using testing_support::cloud_double_process;
using testing_support::scratch_dir;

using testing_support::environment_guard;

const std::string scenario = R"({
  "endpoints": [{"port": @PORT@}],
  "default_url_verdict": {"white": 1, "black": 9},
  "default_detect_verdict": {"name": "EICAR-Test-File", "verdict": 129},
  "settings": )" + testing_support::full_remote_settings() +
                             "}";

class BridgeLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    cf_log_reset();
    cf_log_set(log_);
    config_.set_system_hash("abc");
    config_.set_distrib_id(qv::DI_DEBIAN);
  }
  void TearDown() override {
    if (bridge_) bridge_->stop_checks();
    bridge_.reset();
    loop_.restart();
    loop_.poll();
    cf_log_reset();
  }

  bool run_until(const std::function<bool()>& predicate) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!predicate()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      loop_.restart();
      loop_.run_for(5ms);
    }
    return true;
  }

  std::optional<cl::UrlResult> check_url(const std::string& text, const std::vector<std::string>& addresses) {
    cl::Url url;
    url.set_url(text);
    for (const auto& address : addresses)
      url.add_address(address);
    std::optional<cl::UrlResult> answer;
    bridge_->check_url(url, [&](const cl::UrlResult& result) { answer = result; });
    if (!run_until([&] { return answer.has_value(); })) ADD_FAILURE() << "no answer for " << text;
    return answer;
  }

  std::optional<cl::FileResult> check_file(const std::string& sha1) {
    cl::File file;
    file.set_sha1(sha1);
    file.set_path("/tmp/sample");
    file.set_size(68);
    std::optional<cl::FileResult> answer;
    bridge_->check_file(file, [&](const cl::FileResult& result) { answer = result; });
    if (!run_until([&] { return answer.has_value(); })) ADD_FAILURE() << "no answer for " << sha1;
    return answer;
  }

  // The check asked until the service's answer comes. On a busy machine the answer can
  // outlive the library's adaptive time-out: that check answers the network error, and the
  // next one is answered from the cache (the late reply is kept) or asks again. Any other
  // answer ends the asking. `attempts` counts the checks made.
  template <typename Check>
  auto until_answered(Check&& check, int& attempts) {
    auto answer = check();
    for (attempts = 1; answer && answer->result() == qv::EC_NETWORK_ERROR && attempts < 30; ++attempts)
      answer = check();
    return answer;
  }

  boost::asio::io_context loop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{loop_.get_executor()};
  std::shared_ptr<recording_log_t> log_ = std::make_shared<recording_log_t>();
  qv::NimbusDConfig config_;
  std::shared_ptr<clsdk::client_t> bridge_;
};

TEST_F(BridgeLibrary, UrlAndFileCheckedThroughTheService) {
  scratch_dir dir;
  cloud_double_process double_service(CLOUD_DOUBLE_PROGRAM, dir, scenario);
  ASSERT_TRUE(double_service.ready());
  environment_guard environment(double_service.endpoints()[0], double_service.tls_dir());

  bridge_ = std::make_shared<clsdk::client_t>(loop_, config_);
  bridge_->connect({});

  // Black 9 and white 1 leave bit 3: category 4, the service's answer on a miss.
  int url_checks = 0;
  const auto url = until_answered(
      [&] {
        return check_url("http://bridge.example/path?q=1", {"10.0.0.1", "::1"});
      },
      url_checks);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->result(), qv::EC_OK);
  EXPECT_EQ(std::vector<int>(url->categories().begin(), url->categories().end()), std::vector<int>{4});
  // The double writes its record on a thread of its own.
  std::vector<std::string> url_queries;
  ASSERT_TRUE(testing_support::eventually([&] {
    url_queries = double_service.records_with("\"path\":\"/ver1/checkURL\"");
    return !url_queries.empty();
  }));
  EXPECT_LE(url_queries.size(), static_cast<std::size_t>(url_checks));  // one query at most per check
  // The client's own addresses went with each query, in their order.
  for (const auto& query : url_queries) {
    const auto first = query.find("10.0.0.1");
    ASSERT_NE(first, std::string::npos) << query;
    EXPECT_NE(query.find("::1", first), std::string::npos) << query;
  }

  int file_checks = 0;
  const auto file = until_answered([&] { return check_file("44d88612fea8a8f36de82e1278abb02f"); }, file_checks);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->result(), qv::EC_OK);
  ASSERT_TRUE(file->has_virus());
  EXPECT_EQ(file->virus().type(), qv::SE_KNOWN_VIRUS);
  EXPECT_EQ(file->virus().name(), "EICAR-Test-File");
  std::size_t file_queries = 0;
  EXPECT_TRUE(testing_support::eventually([&] {
    file_queries = double_service.records_with("\"path\":\"/ver1/checkDetect\"").size();
    return file_queries >= 1;
  }));
  EXPECT_LE(file_queries, static_cast<std::size_t>(file_checks));

  // Asked again, both are answered alike (now from the library's cache).
  const auto url_again = check_url("http://bridge.example/path?q=1", {"10.0.0.1", "::1"});
  ASSERT_TRUE(url_again);
  EXPECT_EQ(url_again->SerializeAsString(), url->SerializeAsString());
  const auto file_again = check_file("44d88612fea8a8f36de82e1278abb02f");
  ASSERT_TRUE(file_again);
  EXPECT_EQ(file_again->SerializeAsString(), file->SerializeAsString());
}

TEST_F(BridgeLibrary, OfflineAnUncachedCheckAnswersTheTokenError) {
  scratch_dir dir;
  std::string tls_dir;
  {
    // Only for a valid PKI: the double is gone before the bridge starts, so its port refuses.
    cloud_double_process double_service(CLOUD_DOUBLE_PROGRAM, dir, scenario);
    ASSERT_TRUE(double_service.ready());
    tls_dir = double_service.tls_dir();
  }
  environment_guard environment("https://localhost:" + std::to_string(testing_support::free_port()), tls_dir);

  // A failed connect does not fail the bridge: the library keeps trying in the background.
  bridge_ = std::make_shared<clsdk::client_t>(loop_, config_);
  bridge_->connect({});

  const auto url = check_url("http://offline.example/", {"10.0.0.2"});
  ASSERT_TRUE(url);
  EXPECT_EQ(url->result(), qv::EC_INVALID_TOKEN);
  EXPECT_TRUE(url->categories().empty());

  const auto file = check_file("44d88612fea8a8f36de82e1278abb02f");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->result(), qv::EC_INVALID_TOKEN);
  EXPECT_FALSE(file->has_virus());
}

}  // namespace
