// The client's connection against the cloud double: a connection that the program starts
// begins from the endpoint list as the settings hold it at that call.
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
