// What the REST connector and connector tests share: the cloud double with the test PKI, a
// settings hub holding the client's TLS material and the double's token, a REST client
// pointed at the double, an adaptive time-out, and helpers to read the "connection" metric.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "adaptive-timeout/adaptive-timeout.h"
#include "capture/capturing_sink.h"
#include "cloud-double/server.h"
#include "connector/rest-connector.h"
#include "messages/velkit-protocol-client-statistics.pb.h"
#include "metrics/rest-metric.h"
#include "pki/test_pki.h"
#include "rest-client/libcurl-wrapper/requester.h"
#include "rest-client/rest-client.h"
#include "settings/settings.h"

namespace connector_test {

namespace velkit = cloud::velkit;
namespace fs = cloud::settings;
namespace report = ::velkit::protocol::velkit_statistics;
using client_t = velkit::rest_client<velkit::http::libcurl_requester>;
using adaptive_t = velkit::adaptive_timeout<velkit::task_pool>;
using rest_connector_t = velkit::rest_connector<adaptive_t, client_t, velkit::token_lifetime_watcher>;

inline fs::SSLT client_ssl(const testing_support::pki::test_pki& pki) {
  fs::SSLT ssl;
  ssl.ca_certificates = {pki.ca.cert_pem};
  ssl.client_certificate = pki.client.cert_pem;
  ssl.client_key = pki.client.key_pem;
  ssl.client_fingerprint = pki.fingerprint;
  return ssl;
}

inline cloud_double::server_options double_options(const testing_support::pki::test_pki& pki,
                                                   std::size_t endpoints = 1) {
  cloud_double::server_options options;
  options.tls = cloud_double::material_from(pki);
  options.endpoints.resize(endpoints);
  return options;
}

// Sum of one hit counter over every endpoint of the collected "connection" metric, for the
// query `path`; `error` looks in its "error" child (and "generic" below it when `generic`).
inline std::int64_t sum_hits(const report::metric& connection, const std::string& path, const std::string& counter,
                             bool error = false, bool generic = false) {
  std::int64_t sum = 0;
  for (const auto& endpoint : connection.nested_metrics()) {
    for (const auto& query : endpoint.nested_metrics()) {
      if (query.name() != path) continue;
      const report::metric* m = &query;
      if (error || generic) {
        m = nullptr;
        for (const auto& child : query.nested_metrics()) {
          if (child.name() == "error") m = &child;
        }
        if (m != nullptr && generic) {
          const report::metric* g = nullptr;
          for (const auto& child : m->nested_metrics()) {
            if (child.name() == "generic") g = &child;
          }
          m = g;
        }
      }
      if (m == nullptr) continue;
      for (const auto& h : m->hit_counters()) {
        if (h.name() == counter) sum += static_cast<std::int64_t>(h.hit());
      }
    }
  }
  return sum;
}

class double_fixture : public ::testing::Test {
 protected:
  static constexpr const char* token = "t0ken-of-the-test";

  explicit double_fixture(std::size_t endpoints = 1)
      : pki_(testing_support::pki::shared()),
        sink_(testing_support::capturing_sink::create(qvlog::levels::dbg)),
        log_(sink_->sublogger("rest")),
        settings_log_(sink_->sublogger("settings", qvlog::levels::err)),
        server_(double_options(pki_, endpoints)),
        settings_(std::make_shared<velkit::settings>(settings_log_)) {
    server_.behaviour().add_token(token, std::chrono::hours(1));
    settings_->modify<fs::AuthTokenT>([](fs::AuthTokenT& t) { t.token = token; });
    settings_->modify<fs::SSLT>([&](fs::SSLT& t) { t = client_ssl(pki_); });
  }

  // Lines of `file` without their source prefix.
  std::vector<std::string> lines_of(const std::string& file) const {
    std::vector<std::string> out;
    for (const auto& text : sink_->texts()) {
      if (text.rfind(file + "(", 0) == 0) out.push_back(testing_support::strip_source_prefix(text));
    }
    return out;
  }
  bool logged(const std::string& file, const std::string& line) const {
    const auto all = lines_of(file);
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  const testing_support::pki::test_pki& pki_;
  std::shared_ptr<testing_support::capturing_sink> sink_;
  qvlog::sublogger log_;
  qvlog::sublogger settings_log_;
  cloud_double::server server_;
  std::shared_ptr<velkit::settings> settings_;
};

}  // namespace connector_test
