// The client's connection against the cloud double: a new transport (connect() or a TLS
// setter while connected) fails no check in flight, and a connection that the program
// starts begins from the endpoint list as the settings hold it at that call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud-double/server.h"
#include "facade/double_client.h"
#include "facade/recording_handler.h"
#include "pki/test_pki.h"
#include "velinor/rc.h"
#include "velinor/velinor.h"
#include "wait_for.h"

namespace {

using namespace cloud::velkit;
using namespace facade_test;
using testing_support::wait_for;

// Two threads check URLs the cache has never seen, without pause, while the transport is
// replaced 20 times: each check is answered by the service, none fails with the old
// transport's stop. Every replacement waits for a check answered after the one before, so
// that checks are on their way through each of them.
TEST(FacadeReconnection, ANewTransportFailsNoCheckInFlight) {
  cloud_double::server server(double_options());
  server.behaviour().set_remote_settings(remote(server.url(), 0));
  const auto& pki = testing_support::pki::shared();
  recording_handler handler;
  std::unique_ptr<velinor, release_client> client(
      new velinor("client-1", "linux test", client_platforms::pt_linux, false));
  ASSERT_EQ(client->set_log_handler(&handler), rc::success);
  ASSERT_NO_FATAL_FAILURE(connect_to(client.get(), server));
  public_settings_iface* settings = client->settings();
  const struct {
    const char* name;
    std::function<int()> replace;
  } rows[] = {
      {"a TLS setter while connected", [&] { return settings->set_server_ssl_ctx(pki.ca.cert_pem.c_str()); }},
      {"connect() while connected", [&] { return client->connect(); }},
  };
  constexpr int replacements = 20;
  int row_number = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<bool> done = false;
    std::atomic<std::uint64_t> answered = 0;
    std::mutex failures_mutex;
    std::map<int, int> failures;  // result code -> count; guarded by failures_mutex
    const auto checking = [&](int thread) {
      for (std::uint64_t i = 0; !done.load(); ++i) {
        const std::string url = "http://r" + std::to_string(row_number) + "-t" + std::to_string(thread) + "-" +
                                std::to_string(i) + ".example/";
        check_url_result_iface* out = nullptr;
        const int code = client->check_url(url.c_str(), &out, false);
        if (out != nullptr) out->release();
        if (code != rc::success) {
          std::lock_guard lock(failures_mutex);
          ++failures[code];
        }
        ++answered;
      }
    };
    std::thread first(checking, 1);
    std::thread second(checking, 2);
    bool interleaved = true;
    for (int i = 0; i < replacements && interleaved; ++i) {
      const auto before = answered.load();
      interleaved = wait_for([&] { return answered.load() > before + 1; });
      EXPECT_EQ(row.replace(), rc::success) << i;
    }
    interleaved = interleaved && wait_for([&, after = answered.load()] { return answered.load() > after + 1; });
    done = true;
    first.join();
    second.join();
    EXPECT_TRUE(interleaved) << "the checks stopped";
    std::lock_guard lock(failures_mutex);
    for (const auto& [code, count] : failures)
      ADD_FAILURE() << count << " of " << answered.load() << " checks answered " << code;
    ++row_number;
  }
  settings->release();
  client->stop();
  client->reset_log_handler();
}

// remove_endpoint notifies nobody and starts no reconnection, but a connect() or
// async_connect() after it takes the list as it is: an endpoint removed is never tried (here
// one that refuses connections), and an empty list is answered with 4 and no attempt.
TEST(FacadeReconnection, AConnectBeginsFromTheEndpointListAsItIs) {
  auto options = double_options();
  options.endpoints.resize(2);
  options.endpoints[1].mode = cloud_double::endpoint_mode::refuse;
  cloud_double::server server(options);
  server.behaviour().set_remote_settings(remote(server.url(), 0));
  const auto& pki = testing_support::pki::shared();
  const std::string live = server.url();
  const std::string dead = server.url(1);
  const struct {
    const char* name;
    std::vector<std::string> added;    // in this order
    std::vector<std::string> removed;  // then these
    bool async;
  } rows[] = {
      {"the only endpoint removed, connect()", {live}, {live}, false},
      {"the only endpoint removed, async_connect()", {live}, {live}, true},
      {"an endpoint added before the live one and removed, connect()", {dead, live}, {dead}, false},
      {"an endpoint added before the live one and removed, async_connect()", {dead, live}, {dead}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    recording_handler handler;
    std::unique_ptr<velinor, release_client> client(
        new velinor("client-1", "linux test", client_platforms::pt_linux, false));
    ASSERT_EQ(client->set_log_handler(&handler), rc::success);
    public_settings_iface* settings = client->settings();
    EXPECT_EQ(
        settings->set_ssl_ctx(pki.ca.cert_pem.c_str(), pki.client.key_pem.c_str(), pki.client.cert_pem.c_str(), ""),
        rc::success);
    EXPECT_EQ(settings->reset_endpoints(), rc::success);
    for (const auto& endpoint : row.added)
      EXPECT_EQ(settings->add_endpoint(endpoint.c_str()), rc::success);
    for (const auto& endpoint : row.removed)
      EXPECT_EQ(settings->remove_endpoint(endpoint.c_str()), rc::success);
    settings->release();
    const bool left = std::find(row.removed.begin(), row.removed.end(), live) == row.removed.end();
    // Several connects: a rotation that still held the removed endpoint would reach it.
    for (int attempt = 1; attempt <= 4; ++attempt) {
      const int code = row.async ? client->async_connect() : client->connect();
      if (!left) {
        EXPECT_EQ(code, rc::internal_error) << attempt;
        continue;
      }
      EXPECT_EQ(code, rc::success) << attempt;
      const std::string connected = "client connected to endpoint " + live;
      EXPECT_TRUE(wait_for([&] { return handler.containing(connected).size() >= static_cast<std::size_t>(attempt); }))
          << attempt;
    }
    if (!left) {
      EXPECT_GE(handler.containing("endpoint container is empty").size(), 4u);
    }
    for (const auto& endpoint : row.removed)
      EXPECT_TRUE(handler.containing("try to connect to " + endpoint).empty()) << endpoint;
    client->stop();
    client->reset_log_handler();
  }
}

}  // namespace
