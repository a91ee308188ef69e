// The client against the cloud double, for the facade's tests: the service's settings, the
// double's TLS material, a client pointed at the double and connected, and a log handler that
// hands each line to a function.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud-double/remote_settings.h"
#include "cloud-double/server.h"
#include "pki/test_pki.h"
#include "settings_generated.h"
#include "velinor/rc.h"
#include "velinor/velinor.h"
#include "wait_for.h"

namespace facade_test {

using namespace cloud::velkit;
namespace fs = cloud::settings;

// Every table of the service's half, the endpoint list naming the double; `n` changes the
// timer and payload periods so that each push is a change their subscribers act on.
inline fs::RemoteSettingsT remote(const std::string& endpoint, std::uint32_t n) {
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

inline cloud_double::server_options double_options() {
  cloud_double::server_options options;
  options.tls = cloud_double::material_from(testing_support::pki::shared());
  return options;
}

struct release_client {
  void operator()(velinor* client) const { client->release(); }
};

// Points the client at the double (its endpoint, the test PKI) and connects it.
inline void connect_to(velinor* client, const cloud_double::server& server) {
  const auto& pki = testing_support::pki::shared();
  public_settings_iface* settings = client->settings();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->reset_endpoints(), rc::success);
  EXPECT_EQ(settings->add_endpoint(server.url().c_str()), rc::success);
  EXPECT_EQ(settings->set_ssl_ctx(pki.ca.cert_pem.c_str(), pki.client.key_pem.c_str(), pki.client.cert_pem.c_str(), ""),
            rc::success);
  settings->release();
  ASSERT_EQ(client->connect(), rc::success);
}

// A log handler that hands each line to a function and keeps the lines; it notes a call
// that begins while another one is under way (the library promises never twice at once).
class calling_handler final : public log_handler_iface {
 public:
  explicit calling_handler(std::function<void(const std::string&)> on_line) : on_line_(std::move(on_line)) {}

  void on_log(const char* text, qvlog::level) override {
    if (depth_.fetch_add(1) != 0) overlapped_ = true;
    {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(text);
    }
    on_line_(text);
    depth_.fetch_sub(1);
  }
  // The lines so far that contain `part`, and how many there are.
  std::vector<std::string> containing(const std::string& part) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_)
      if (line.find(part) != std::string::npos) found.push_back(line);
    return found;
  }
  std::size_t count(const std::string& part) const { return containing(part).size(); }
  bool overlapped() const { return overlapped_.load(); }

 private:
  const std::function<void(const std::string&)> on_line_;
  std::atomic<int> depth_{0};
  std::atomic<bool> overlapped_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

// A client of the double with `handler` installed (lines laid out by `pattern`), in `mode`,
// connected.
inline std::unique_ptr<velinor, release_client> connected_client(cloud_double::server& server,
                                                                 log_handler_iface& handler, const char* pattern,
                                                                 qvlog::log_mode mode) {
  std::unique_ptr<velinor, release_client> client(
      new velinor("client-1", "linux test", client_platforms::pt_linux, false));
  EXPECT_EQ(client->set_log_handler_ex(&handler, pattern), rc::success);
  EXPECT_EQ(client->set_log_mode(mode), rc::success);
  connect_to(client.get(), server);
  return client;
}

// Waits for `done`; a handler's call and the library waiting for each other never get
// there, and their threads can never be joined.
template <typename Done>
void expect_finished(Done&& done, const char* what) {
  if (!testing_support::wait_for(std::forward<Done>(done), std::chrono::seconds(120))) {
    std::fprintf(stderr, "%s: a log handler's call into the library and the library wait for each other\n", what);
    std::_Exit(1);
  }
}

}  // namespace facade_test
