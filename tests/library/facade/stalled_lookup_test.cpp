// stop() and release() while the name server does not answer for the service's host: neither
// waits for the look-up, through the C API, whether the attempt runs on the caller's thread
// (connect()) or on one of the library's (async_connect()), and whether the transfers' look-up
// or only the WebSocket channel's stalls. The look-up here never ends until the test lets it
// go at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud-double/server.h"
#include "facade/double_client.h"
#include "pki/test_pki.h"
#include "stalled_lookup.h"
#include "thread_count.h"
#include "velinor/c_api.h"
#include "velinor/rc.h"
#include "wait_for.h"
#include "websocket_client/name-lookup.h"

namespace {

using namespace cloud::velkit;
namespace stalled_lookup = testing_support::stalled_lookup;

constexpr char stalled_host[] = "stalled-lookup.invalid";

// Lets every stalled look-up go at the end of a test, whatever happened in it.
struct release_at_end {
  ~release_at_end() { stalled_lookup::release(); }
};

TEST(FacadeStop, NeverWaitsForANameLookUp) {
  const struct {
    const char* name;
    bool on_the_callers_thread;  // connect() rather than async_connect()
    bool release_only;           // release() without stop()
  } rows[] = {
      {"connect(), then stop()", true, false},
      {"async_connect(), then stop()", false, false},
      {"async_connect(), then release() alone", false, true},
  };
  const auto& pki = testing_support::pki::shared();
  const std::string endpoint = std::string("https://") + stalled_host + ":443";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The look-ups of the rows before have gone on.
    ASSERT_TRUE(testing_support::wait_for([] { return stalled_lookup::waiting() == 0; }));
    const release_at_end release;
    stalled_lookup::stall(stalled_host);
    velinor_iface* client = CreateVelinor("client-1", "linux test", client_platforms::pt_linux, false);
    ASSERT_NE(client, nullptr) << GetLastVELKITDescription();
    public_settings_iface* settings = client->settings();
    EXPECT_EQ(settings->reset_endpoints(), rc::success);
    EXPECT_EQ(settings->add_endpoint(endpoint.c_str()), rc::success);
    EXPECT_EQ(
        settings->set_ssl_ctx(pki.ca.cert_pem.c_str(), pki.client.key_pem.c_str(), pki.client.cert_pem.c_str(), ""),
        rc::success);
    settings->release();

    std::future<int> connected;
    if (row.on_the_callers_thread) {
      connected = std::async(std::launch::async, [client] { return client->connect(); });
    } else {
      EXPECT_EQ(client->async_connect(), rc::success);
    }
    ASSERT_TRUE(testing_support::wait_for([] { return stalled_lookup::waiting() > 0; }))
        << "the look-up of " << stalled_host << " never began";

    // The stop (or the release without one) on a thread of its own, so that the test can
    // tell a stop that waits from one that does not.
    auto ended = std::async(std::launch::async, [client, &row] {
      if (row.release_only) {
        client->release();
      } else {
        client->stop();
      }
    });
    const bool prompt = ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(prompt) << "the stop waits for the look-up";
    EXPECT_GT(stalled_lookup::waiting(), 0u) << "the look-up ended on its own: the test shows nothing";
    stalled_lookup::release();
    ended.wait();
    if (connected.valid()) {
      // The attempt on the caller's thread ends with the stop, however its login failed.
      EXPECT_TRUE(connected.wait_for(std::chrono::seconds(60)) == std::future_status::ready);
      connected.wait();
    }
    if (!row.release_only) client->release();
  }
}

// The service at "https://localhost:PORT": the transfers take "localhost" as the loopback
// address without asking the name service, so the client logs in and checks, and only the
// WebSocket channel's look-up stalls. Neither a stop, a release nor a connect() that replaces
// the channel waits for it, with two clients at once.
TEST(FacadeStop, NeverWaitsForTheChannelsNameLookUp) {
  const struct {
    const char* name;
    bool stop_first;  // stop(), then release()
    bool reconnect;   // connect() again first: a new channel replaces the stalled one
  } rows[] = {
      {"stop(), then release()", true, false},
      {"release() alone", false, false},
      {"connect() again, then release()", false, true},
  };
  cloud_double::server server(facade_test::double_options());
  server.behaviour().set_remote_settings(facade_test::remote(server.url(), 0));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(testing_support::wait_for([] { return stalled_lookup::waiting() == 0; }));
    const release_at_end release;
    stalled_lookup::stall("localhost");
    // Two clients at once, each with its channel's look-up held.
    constexpr int clients = 2;
    velinor* client[clients] = {};
    for (int c = 0; c < clients; ++c) {
      client[c] = new velinor("client-1", "linux test", client_platforms::pt_linux, false);
      ASSERT_NO_FATAL_FAILURE(facade_test::connect_to(client[c], server));
    }
    ASSERT_TRUE(testing_support::wait_for([] { return stalled_lookup::waiting() >= clients; }))
        << "the channels' look-ups never began";
    for (auto* each : client) {
      check_url_result_iface* result = nullptr;
      EXPECT_EQ(each->check_url("http://checked.example/", &result, false), rc::success);
      if (result != nullptr) result->release();
    }

    auto ended = std::async(std::launch::async, [&client, &row] {
      for (auto* each : client) {
        if (row.reconnect) {
          EXPECT_EQ(each->connect(), rc::success);
        }
        if (row.stop_first) each->stop();
        each->release();
      }
    });
    const bool prompt = ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(prompt) << "a client waits for its channel's look-up";
    EXPECT_GT(stalled_lookup::waiting(), 0u) << "the look-up ended on its own: the test shows nothing";
    stalled_lookup::release();
    ended.wait();
  }
}

// Every login makes a new channel, which looks the service's host up. However many logins
// meet a name service that holds the channel's look-ups (connect() again, a TLS setter while
// connected, a client of its own each), the process holds a few threads for them, also once
// the clients are gone; a look-up asked for meanwhile waits, and the threads end once the
// name service answers.
TEST(ChannelLookUps, HoldFewThreadsInTheWholeProcessWhateverAsksForThem) {
  enum class login { connect_again, tls_setter, new_client };
  const struct {
    const char* name;
    login how;
  } rows[] = {
      {"connect() again", login::connect_again},
      {"a TLS setter while connected", login::tls_setter},
      {"a client of its own each", login::new_client},
  };
  constexpr std::size_t logins = 3 * name_lookup::max_threads;
  const auto& pki = testing_support::pki::shared();
  cloud_double::server server(facade_test::double_options());
  server.behaviour().set_remote_settings(facade_test::remote(server.url(), 0));
  {
    // The threads that the process starts once, at its first client, are there from now on.
    std::unique_ptr<velinor, facade_test::release_client> first(
        new velinor("client-1", "linux test", client_platforms::pt_linux, false));
    ASSERT_NO_FATAL_FAILURE(facade_test::connect_to(first.get(), server));
  }
  const std::size_t threads_before = testing_support::thread_count();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(testing_support::wait_for([&] { return testing_support::thread_count() <= threads_before; }))
        << testing_support::thread_count() - threads_before << " threads more than before";
    const release_at_end release;
    stalled_lookup::stall("localhost");
    facade_test::calling_handler handler([](const std::string&) {});
    std::vector<std::unique_ptr<velinor, facade_test::release_client>> clients;
    const auto add_client = [&] {
      clients.emplace_back(new velinor("client-1", "linux test", client_platforms::pt_linux, false));
      EXPECT_EQ(clients.back()->set_log_handler(&handler), rc::success);
      EXPECT_EQ(clients.back()->set_log_level(qvlog::levels::dbg), rc::success);
      facade_test::connect_to(clients.back().get(), server);
    };
    ASSERT_NO_FATAL_FAILURE(add_client());
    for (std::size_t n = 1; n < logins; ++n) {
      if (row.how == login::connect_again) {
        EXPECT_EQ(clients.front()->connect(), rc::success);
      } else if (row.how == login::tls_setter) {
        public_settings_iface* settings = clients.front()->settings();
        EXPECT_EQ(
            settings->set_ssl_ctx(pki.ca.cert_pem.c_str(), pki.client.key_pem.c_str(), pki.client.cert_pem.c_str(), ""),
            rc::success);
        settings->release();
        // Each login's channel before the next setter: every one of them asks its look-up.
        EXPECT_TRUE(testing_support::wait_for([&] { return handler.count("start async_resolve") > n; }));
      } else {
        ASSERT_NO_FATAL_FAILURE(add_client());
      }
    }
    EXPECT_TRUE(testing_support::wait_for([&] { return handler.count("start async_resolve") >= logins; }))
        << handler.count("start async_resolve") << " channels asked for a look-up";
    ASSERT_TRUE(testing_support::wait_for([] { return stalled_lookup::waiting() >= name_lookup::max_threads; }));
    for (auto& client : clients)
      client->stop();
    clients.clear();
    EXPECT_TRUE(testing_support::wait_for(
        [&] { return testing_support::thread_count() <= threads_before + name_lookup::max_threads; },
        std::chrono::seconds(20)))
        << testing_support::thread_count() - threads_before << " threads left for " << logins << " logins";
    EXPECT_EQ(stalled_lookup::waiting(), name_lookup::max_threads) << "held look-ups";
    stalled_lookup::release();
    EXPECT_TRUE(testing_support::wait_for([&] { return testing_support::thread_count() <= threads_before; }));
  }
}

}  // namespace
