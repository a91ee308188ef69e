// The hub under concurrent writers, readers and re-subscriptions, as the library runs it:
// service updates from two threads, modify from callbacks and from a worker, the embedding
// program's setters, and readers copying tables meanwhile. Run under the thread sanitizer
// (scripts/test --tsan); here the outcome must be consistent and nothing may deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "settings/settings.h"
#include "settings_fixture.h"

namespace {

namespace fs = cloud::settings;
using cloud::velkit::settings;
using settings_testing::pack_remote;
using settings_testing::service_remote;

class SettingsHubConcurrency : public settings_testing::settings_env_test {};

TEST_F(SettingsHubConcurrency, WritersReadersAndSubscribersRunTogether) {
  // Only warnings and errors are kept: the debug lines of thousands of writes would only
  // slow the run down.
  log_.set_level(qvlog::levels::wrn);
  auto hub = std::make_shared<settings>(log_);
  std::weak_ptr<settings> weak = hub;

  std::atomic<int> clamps{0};
  std::atomic<int> connector_calls{0};
  hub->subscribe<fs::AdaptiveTimeoutParamsT>(
      [weak, &clamps] {
        auto h = weak.lock();
        if (!h) return;
        const int max = h->get<fs::AdaptiveTimeoutParamsT>().max_timeout_ms;
        if (h->get<fs::AdaptiveTimeoutT>().timeout_ms > max) {
          h->modify<fs::AdaptiveTimeoutT>(
              [max](fs::AdaptiveTimeoutT& t) { t.timeout_ms = std::min(t.timeout_ms, max); });
          ++clamps;
        }
      },
      "adaptive_timeout");
  const auto connector = [weak, &connector_calls] {
    if (auto h = weak.lock()) {
      h->get<fs::ConnectionT>();
      h->get<fs::SSLT>();
      ++connector_calls;
    }
  };
  hub->subscribe<fs::ConnectionT>(connector, "connector");
  hub->subscribe<fs::SSLT>(connector, "connector");
  hub->subscribe<fs::AdaptiveTimeoutT>(connector, "connector");

  auto remote_a = service_remote();
  remote_a->adaptive_timeout_params->max_timeout_ms = 500;
  auto remote_b = service_remote();
  remote_b->adaptive_timeout_params->max_timeout_ms = 800;
  remote_b->connection->endpoints.push_back("https://three.example:443");
  const std::string fb_a = pack_remote(*remote_a);
  const std::string fb_b = pack_remote(*remote_b);

  hub->save_from_fb(fb_a);  // readers expect the service's tables from the start

  constexpr int rounds = 150;
  std::atomic<bool> writers_done{false};
  std::atomic<long> reads{0};
  std::atomic<int> failures{0};
  std::atomic<int> resubscribed_calls{0};
  std::vector<std::thread> threads;
  std::latch start(8);

  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int i = 0; i < rounds; ++i)
        hub->save_from_fb((i + w) % 2 == 0 ? fb_a : fb_b);
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < rounds; ++i) {
      hub->modify<fs::AdaptiveTimeoutT>([i](fs::AdaptiveTimeoutT& t) { t.timeout_ms = 400 + i * 5; });
      hub->modify<fs::AuthTokenT>([i](fs::AuthTokenT& t) { t.token = "token-" + std::to_string(i); });
    }
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < rounds; ++i) {
      if (hub->add_endpoint("https://user.example:443") != 0) ++failures;
      if (hub->remove_endpoint("https://user.example:443") != 0) ++failures;
      if (hub->set_credentials("client", "sys", client_platforms::pt_linux, i % 2 == 0) != 0) ++failures;
      if (hub->set_client_ssl_ctx("KEY", "CERT", nullptr) != 0) ++failures;
    }
  });
  // The WebSocket client subscribes again on every connection, while notifications run.
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < rounds; ++i) {
      auto state = std::make_shared<int>(i);
      hub->subscribe<fs::WebSocketT>(
          [state, &resubscribed_calls] {
            if (*state >= 0) ++resubscribed_calls;
          },
          "websocket_client");
    }
  });
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      while (!writers_done.load()) {
        try {
          const auto check = hub->get<fs::CheckT>();
          const auto connection = hub->get<fs::ConnectionT>();
          const auto cache = hub->get<fs::CacheT>();
          const auto filters = hub->get<fs::PayloadFiltersT>();
          if (!check.check_url || connection.endpoints.empty() || !cache.enabled_url_types ||
              filters.error_message.size() != 1) {
            ++failures;
          }
          ++reads;
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }

  for (std::size_t i = 0; i < 5; ++i)
    threads[i].join();
  writers_done = true;
  for (std::size_t i = 5; i < threads.size(); ++i)
    threads[i].join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(connector_calls.load(), 0);
  EXPECT_GT(resubscribed_calls.load(), 0);
  EXPECT_TRUE(cap_->texts_up_to(qvlog::levels::err).empty());

  // One more update settles the clamp against the parameters now stored.
  hub->save_from_fb(fb_b);
  hub->save_from_fb(fb_a);
  EXPECT_LE(hub->get<fs::AdaptiveTimeoutT>().timeout_ms, 500);
  EXPECT_EQ(hub->get<fs::CredentialsT>().client_id, "client");
  EXPECT_EQ(hub->get<fs::SSLT>().client_key, "KEY");
  EXPECT_EQ(hub->get<fs::AuthTokenT>().token, "token-" + std::to_string(rounds - 1));
}

}  // namespace
