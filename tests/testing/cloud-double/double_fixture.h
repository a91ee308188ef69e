// A running cloud double on the shared test PKI, whose files sit in a per-suite temporary
// folder so command-line clients can use them too.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "cloud-double/server.h"
#include "pki/test_pki.h"
#include "test_client.h"

namespace cloud_double_test {

class double_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new temp_dir;
    testing_support::pki::write_tls_dir(testing_support::pki::shared(), files_->path());
    testing_support::pki::write_tls_dir(testing_support::pki::shared(), files_->path() / "encrypted",
                                        {.encrypted_key = true});
  }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  static cloud_double::server_options default_options() {
    cloud_double::server_options options;
    options.tls = cloud_double::material_from(testing_support::pki::shared());
    return options;
  }

  cloud_double::server& start(cloud_double::server_options options = default_options()) {
    server_ = std::make_unique<cloud_double::server>(std::move(options));
    return *server_;
  }

  static std::string file(const std::string& name) { return files_->file(name); }

  // A client with the test CA and the client certificate and key.
  static curl_options client(long http_version = CURL_HTTP_VERSION_2TLS) {
    curl_options o;
    o.http_version = http_version;
    o.ca_file = file("ca.pem");
    o.cert_file = file("client.pem");
    o.key_file = file("client.key");
    return o;
  }

  std::string url(const std::string& path, std::size_t endpoint = 0) const { return server_->url(endpoint) + path; }

  // Logs in and returns the bearer token.
  std::string login(const curl_options& options = client()) {
    const auto r = post(url("/ver1/authenticate"), R"({"client_id":"test"})", options);
    EXPECT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body).at("token").get<std::string>();
  }

  curl_options authorised(long http_version = CURL_HTTP_VERSION_2TLS) {
    auto o = client(http_version);
    o.bearer = login(o);
    return o;
  }

  std::unique_ptr<cloud_double::server> server_;
  static inline temp_dir* files_ = nullptr;
};

}  // namespace cloud_double_test
