// What the REST transport tests share: the cloud double on loopback with the test PKI
// (HTTP/2, mutual TLS), a capturing "rest" logger, the settings hub, the "rest" metric and
// a REST client with a requester talking to the double.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "capture/capturing_sink.h"
#include "cloud-double/server.h"
#include "metrics/rest-metric.h"
#include "pki/test_pki.h"
#include "rest-client/client_ssl.h"
#include "rest-client/libcurl-wrapper/requester.h"
#include "rest-client/rest-client.h"
#include "settings/settings.h"

namespace rest_test {

namespace velkit = cloud::velkit;
using requester_t = velkit::http::libcurl_requester;
using client_t = velkit::rest_client<requester_t>;

inline cloud_double::server_options double_options(const testing_support::pki::test_pki& pki,
                                                   std::size_t endpoints = 1) {
  cloud_double::server_options options;
  options.tls = cloud_double::material_from(pki);
  options.endpoints.resize(endpoints);
  return options;
}

class rest_fixture : public ::testing::Test {
 protected:
  static constexpr const char* token = "t0ken-of-the-test";

  explicit rest_fixture(qvlog::level threshold = qvlog::levels::dbg)
      : pki_(testing_support::pki::shared()),
        sink_(testing_support::capturing_sink::create(threshold)),
        log_(sink_->sublogger("rest")),
        settings_log_(sink_->sublogger("settings", qvlog::levels::err)),
        server_(double_options(pki_)),
        settings_(std::make_shared<velkit::settings>(settings_log_)),
        metric_(std::make_shared<velkit::rest_metric>()),
        client_(log_, settings_, metric_) {
    server_.behaviour().add_token(token, std::chrono::hours(1));
    set_token(token);
    client_.set_endpoint(server_.url());
    client_.exchange_requester(make_requester());
  }

  ~rest_fixture() override {
    // The double goes first: stopping it closes every connection, so the requester's
    // registered transfers end at once and nothing new reaches the double.
    server_.stop();
    client_.exchange_requester(nullptr);
  }

  std::unique_ptr<requester_t> make_requester(const cloud::settings::SSLT& ssl) {
    return std::make_unique<requester_t>(
        log_, ssl,
        std::make_unique<velkit::easy_handle_factory<velkit::easy_handle<velkit::libcurl_easy_handle_traits>>>(),
        std::make_unique<velkit::multi_handle<velkit::libcurl_multi_handle_traits>>(metric_), metric_);
  }
  std::unique_ptr<requester_t> make_requester() { return make_requester(client_ssl(pki_)); }

  void set_token(const std::string& value) {
    settings_->modify<cloud::settings::AuthTokenT>([&](cloud::settings::AuthTokenT& t) { t.token = value; });
  }
  void set_http_timeout(std::uint32_t ms) {
    settings_->modify<cloud::settings::ConnectionT>([&](cloud::settings::ConnectionT& c) { c.http_timeout_ms = ms; });
  }

  // A request record for the requester itself, with the JSON headers and the token.
  velkit::libcurl_request make_request(const std::string& path, std::string body, std::int64_t timeout_ms) {
    velkit::libcurl_request request;
    request.url = server_.url();
    request.path = path;
    request.method = "post";
    request.header_list = client_t::make_headers();
    request.header_list.add_header("Authorization", std::string("Bearer ") + token);
    request.body = std::move(body);
    request.timeout = timeout_ms;
    return request;
  }

  const testing_support::pki::test_pki& pki_;
  std::shared_ptr<testing_support::capturing_sink> sink_;
  qvlog::sublogger log_;
  qvlog::sublogger settings_log_;
  cloud_double::server server_;
  std::shared_ptr<velkit::settings> settings_;
  std::shared_ptr<velkit::rest_metric> metric_;
  client_t client_;
};

}  // namespace rest_test
