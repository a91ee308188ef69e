// The client's teardown against the cloud double: a release that meets a burst of settings
// pushed over the WebSocket channel finds nothing freed under the pushes, in both log modes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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

}  // namespace
