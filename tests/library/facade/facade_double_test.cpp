// The client's teardown against the cloud double: a release that meets a burst of settings
// pushed over the WebSocket channel finds nothing freed under the pushes, in both log modes;
// a release without a stop while the service holds a reply waits for no peer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "cloud-double/remote_settings.h"
#include "cloud-double/server.h"
#include "facade/recording_handler.h"
#include "pki/test_pki.h"
#include "settings_generated.h"
#include "velinor/rc.h"
#include "velinor/velinor.h"
#include "wait_for.h"

namespace {

using namespace cloud::velkit;
namespace fs = cloud::settings;
using facade_test::recording_handler;
using testing_support::wait_for;

// Every table of the service's half, the endpoint list naming the double; `n` changes the
// timer and payload periods so that each push is a change their subscribers act on.
fs::RemoteSettingsT remote(const std::string& endpoint, std::uint32_t n) {
  fs::RemoteSettingsT r;
  r.connection = std::make_unique<fs::ConnectionT>();
  r.connection->endpoints = {endpoint};
  r.check = std::make_unique<fs::CheckT>();
  r.check->check_url = std::make_unique<fs::CheckUrlT>();
  r.check->check_file = std::make_unique<fs::CheckFileT>();
  r.timer = std::make_unique<fs::TimerT>();
  r.timer->settings_period_s = 100 + n;
  r.timer->adaptive_timeout_proccess_period_s = 100 + n;
  r.cache = std::make_unique<fs::CacheT>();
  r.cache->enabled_url_types = std::make_unique<fs::CacheEnabledURLTypesT>();
  r.cache->enabled_detects_types = std::make_unique<fs::CacheEnabledDetectsTypesT>();
  r.payload = std::make_unique<fs::PayloadT>();
  r.payload->resend_period_s = 100 + n;
  r.payload_filters = std::make_unique<fs::PayloadFiltersT>();
  r.statistics = std::make_unique<fs::StatisticsT>();
  r.statistics->send_period_s = 100 + n;
  r.websocket = std::make_unique<fs::WebSocketT>();
  r.adaptive_timeout_params = std::make_unique<fs::AdaptiveTimeoutParamsT>();
  return r;
}

cloud_double::server_options double_options() {
  cloud_double::server_options options;
  options.tls = cloud_double::material_from(testing_support::pki::shared());
  return options;
}

struct release_client {
  void operator()(velinor* client) const { client->release(); }
};

class FacadeTeardown : public ::testing::TestWithParam<qvlog::log_mode> {};

TEST_P(FacadeTeardown, ReleaseRacingSettingsPushes) {
  const auto& pki = testing_support::pki::shared();
  cloud_double::server server(double_options());
  server.behaviour().set_remote_settings(remote(server.url(), 0));
  constexpr int rounds = 30;
  constexpr int pushes = 60;
  for (int round = 0; round < rounds; ++round) {
    recording_handler handler;
    velinor* client = new velinor("client-1", "linux test", client_platforms::pt_linux, false);
    ASSERT_EQ(client->set_log_handler(&handler), rc::success);
    ASSERT_EQ(client->set_log_mode(GetParam()), rc::success);
    public_settings_iface* settings = client->settings();
    ASSERT_EQ(settings->reset_endpoints(), rc::success);
    ASSERT_EQ(settings->add_endpoint(server.url().c_str()), rc::success);
    ASSERT_EQ(
        settings->set_ssl_ctx(pki.ca.cert_pem.c_str(), pki.client.key_pem.c_str(), pki.client.cert_pem.c_str(), ""),
        rc::success);
    settings->release();
    ASSERT_EQ(client->connect(), rc::success) << round;
    ASSERT_TRUE(wait_for([&] { return server.websocket_count() == 1; })) << round;

    std::atomic<int> sent = 0;
    std::thread pusher([&] {
      for (int i = 1; i <= pushes; ++i) {
        server.ws_push_settings(remote(server.url(), static_cast<std::uint32_t>(round * pushes + i)));
        ++sent;
      }
    });
    // Release while the pushes are still being applied, at a different point in each round.
    ASSERT_TRUE(wait_for([&] { return sent >= 1 + (round * 7) % (pushes - 1); })) << round;
    client->stop();
    client->reset_log_handler();
    client->release();
    pusher.join();
    ASSERT_TRUE(wait_for([&] { return server.websocket_count() == 0; })) << round;
  }
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(LogModes, FacadeTeardown, ::testing::Values(qvlog::log_mode::sync, qvlog::log_mode::async));

// release() without stop(), which the interface allows, after a check whose reply the service
// holds and whose caller has given up: the release ends the transfer at once, although the
// transport's own limit lies far beyond the test's.
TEST(FacadeRelease, WithoutStopEndsWhatTheServiceHolds) {
  const auto& pki = testing_support::pki::shared();
  cloud_double::server server(double_options());
  auto settings_of_service = remote(server.url(), 0);
  settings_of_service.connection->http_timeout_ms = 600000;
  server.behaviour().set_remote_settings(settings_of_service);
  cloud_double::path_scenario held;
  held.hold_until_released = true;
  server.behaviour().set_scenario("/ver1/checkURL", held);
  recording_handler handler;
  velinor* client = new velinor("client-1", "linux test", client_platforms::pt_linux, false);
  ASSERT_EQ(client->set_log_handler(&handler), rc::success);
  public_settings_iface* settings = client->settings();
  ASSERT_EQ(settings->reset_endpoints(), rc::success);
  ASSERT_EQ(settings->add_endpoint(server.url().c_str()), rc::success);
  ASSERT_EQ(settings->set_ssl_ctx(pki.ca.cert_pem.c_str(), pki.client.key_pem.c_str(), pki.client.cert_pem.c_str(), ""),
            rc::success);
  settings->release();
  ASSERT_EQ(client->connect(), rc::success);

  std::future<void> released;
  const cloud_double::release_at_end release(server.behaviour(), {"/ver1/checkURL"});
  check_url_result_iface* out = nullptr;
  EXPECT_EQ(client->check_url("http://held.example/", &out, false), rc::connection_error);  // gave up
  ASSERT_TRUE(wait_for([&] {
    for (const auto& r : server.recording().requests())
      if (r.req.path == "/ver1/checkURL") return true;
    return false;
  }));
  released = std::async(std::launch::async, [client] { client->release(); });
  EXPECT_EQ(released.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the release waits";
}

// The cache-only checks answer exactly what a full check left in the cache, and nothing else:
// a miss before the full check, a text never checked, a URL the full check refuses and a check
// or cache the service switched off all leave the answer to the full check.
TEST(FacadeCacheOnly, AnswersWhatTheFullCheckCachedWhileCheckAndCacheAreOn) {
  const auto& pki = testing_support::pki::shared();
  cloud_double::server server(double_options());
  server.behaviour().set_remote_settings(remote(server.url(), 0));
  const std::string url = "http://cached.example/page?q=1";
  const std::string hash = "0123456789abcdef0123456789abcdef01234567";
  server.behaviour().set_url_verdict(url, {1, 7});  // verdict 6: white bit 0 taken away
  server.behaviour().set_detect_verdict(hash, {"Eicar", 129});
  recording_handler handler;
  std::unique_ptr<velinor, release_client> client(
      new velinor("client-1", "linux test", client_platforms::pt_linux, false));
  ASSERT_EQ(client->set_log_handler(&handler), rc::success);
  public_settings_iface* settings = client->settings();
  ASSERT_EQ(settings->reset_endpoints(), rc::success);
  ASSERT_EQ(settings->add_endpoint(server.url().c_str()), rc::success);
  ASSERT_EQ(settings->set_ssl_ctx(pki.ca.cert_pem.c_str(), pki.client.key_pem.c_str(), pki.client.cert_pem.c_str(), ""),
            rc::success);
  settings->release();
  ASSERT_EQ(client->connect(), rc::success);

  check_url_result_iface* url_out = nullptr;
  check_detect_result_iface* detect_out = nullptr;
  EXPECT_EQ(client->check_url_cached(url.c_str(), &url_out), rc::not_cached);
  EXPECT_EQ(client->check_detect_cached(hash.c_str(), &detect_out), rc::not_cached);
  EXPECT_EQ(url_out, nullptr);
  EXPECT_EQ(detect_out, nullptr);

  ASSERT_EQ(client->check_url(url.c_str(), &url_out, false), rc::success);
  ASSERT_EQ(url_out->verdict(), 6u);
  url_out->release();
  ASSERT_EQ(client->check_detect(hash.c_str(), &detect_out), rc::success);
  detect_out->release();
  handler.clear();

  // The cache keeps a verdict on its own pool, shortly after the full check has answered.
  url_out = nullptr;
  detect_out = nullptr;
  ASSERT_TRUE(wait_for([&] { return client->check_url_cached(url.c_str(), &url_out) == rc::success; }));
  ASSERT_NE(url_out, nullptr);
  EXPECT_EQ(url_out->verdict(), 6u);
  url_out->release();
  ASSERT_TRUE(wait_for([&] { return client->check_detect_cached(hash.c_str(), &detect_out) == rc::success; }));
  ASSERT_NE(detect_out, nullptr);
  EXPECT_EQ(detect_out->verdict(), 129);
  EXPECT_STREQ(detect_out->name(), "Eicar");
  detect_out->release();
  // A hit is logged as the full check logs its verdict.
  EXPECT_EQ(
      handler.containing("check url result for " + url + ": white categories mask 1, black categories mask 7").size(),
      1u);
  EXPECT_EQ(handler.containing("check detect result for hash " + hash + ": name Eicar, verdict 129").size(), 1u);

  // Misses: never asked, refused by the full check for its length; none is logged.
  handler.clear();
  const struct {
    const char* what;
    std::string url;
  } misses[] = {
      {"another URL", "http://cached.example/page?q=2"},
      {"a URL longer than 64 KiB", url + "&" + std::string(64 * 1024, 'a')},
  };
  for (const auto& miss : misses) {
    url_out = nullptr;
    EXPECT_EQ(client->check_url_cached(miss.url.c_str(), &url_out), rc::not_cached) << miss.what;
    EXPECT_EQ(url_out, nullptr) << miss.what;
  }
  EXPECT_EQ(client->check_detect_cached("ffffffffffffffffffffffffffffffffffffffff", &detect_out), rc::not_cached);
  // (The library's own threads may log meanwhile: only lines of checks count.)
  for (const char* part : {"check url result", "check detect result", "failed to check"})
    EXPECT_EQ(handler.containing(part).size(), 0u) << part;

  // The service switches the URL cache and the file check off: both cache-only checks miss,
  // and the full file check gives the refusal.
  ASSERT_TRUE(wait_for([&] { return server.websocket_count() == 1; }));
  auto off = remote(server.url(), 1);
  off.check->check_url->use_cache = false;
  off.check->check_file->enable = false;
  server.ws_push_settings(off);
  ASSERT_TRUE(wait_for([&] {
    check_detect_result_iface* out = nullptr;
    const int code = client->check_detect(hash.c_str(), &out);
    if (out != nullptr) out->release();
    return code == rc::disabled;
  }));
  ASSERT_TRUE(wait_for([&] {
    check_url_result_iface* out = nullptr;
    const int code = client->check_url_cached(url.c_str(), &out);
    if (out != nullptr) out->release();
    return code == rc::not_cached;
  }));
  detect_out = nullptr;
  EXPECT_EQ(client->check_detect_cached(hash.c_str(), &detect_out), rc::not_cached);
  EXPECT_EQ(detect_out, nullptr);
  client->stop();
  client->reset_log_handler();
  client.reset();
  server.stop();
}

}  // namespace
