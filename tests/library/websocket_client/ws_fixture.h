// What the WebSocket channel tests share: the cloud double on loopback with the test PKI,
// a capturing "websocket" logger, the client's TLS settings, and a recording owner of a
// session's callbacks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "capture/capturing_sink.h"
#include "cloud-double/server.h"
#include "pki/test_pki.h"
#include "settings_generated.h"
#include "wait_for.h"

namespace ws_test {

inline cloud::settings::SSLT client_ssl(const testing_support::pki::test_pki& pki) {
  cloud::settings::SSLT ssl;
  ssl.ca_certificates = {pki.ca.cert_pem};
  ssl.client_certificate = pki.client.cert_pem;
  ssl.client_key = pki.client.key_pem;
  ssl.client_fingerprint = pki.fingerprint;
  return ssl;
}

inline cloud_double::server_options double_options(std::vector<cloud_double::endpoint_options> endpoints = {{}}) {
  cloud_double::server_options options;
  options.tls = cloud_double::material_from(testing_support::pki::shared());
  options.endpoints = std::move(endpoints);
  return options;
}

// Keeps what a session hands its owner.
class recording_owner {
 public:
  std::function<void(std::string)> data_callback() {
    return [this](std::string text) {
      std::lock_guard lock(mutex_);
      data_.push_back(std::move(text));
    };
  }
  std::function<void(bool, const std::string&)> error_callback() {
    return [this](bool fatal, const std::string& text) {
      std::lock_guard lock(mutex_);
      errors_.emplace_back(fatal, text);
    };
  }
  std::vector<std::string> data() const {
    std::lock_guard lock(mutex_);
    return data_;
  }
  std::vector<std::pair<bool, std::string>> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> data_;
  std::vector<std::pair<bool, std::string>> errors_;
};

// Log assertions on the captured "websocket" lines: the source file and the text, never the
// line number.
class log_view {
 public:
  explicit log_view(std::shared_ptr<testing_support::capturing_sink> sink) : sink_(std::move(sink)) {}

  // Lines of `file` whose text (after the prefix) starts with `start`.
  std::vector<std::string> lines(const std::string& file, const std::string& start = "") const {
    std::vector<std::string> out;
    for (const auto& record : sink_->records()) {
      if (record.text.rfind(file + "(", 0) != 0) continue;
      const auto text = testing_support::strip_source_prefix(record.text);
      if (text.rfind(start, 0) == 0) out.push_back(text);
    }
    return out;
  }
  bool has(const std::string& file, const std::string& text) const {
    for (const auto& line : lines(file, text))
      if (line == text) return true;
    return false;
  }
  bool wait_for_line(const std::string& file, const std::string& start) const {
    return testing_support::wait_for([&] { return !lines(file, start).empty(); });
  }
  std::vector<testing_support::captured_record> records() const { return sink_->records(); }

 private:
  std::shared_ptr<testing_support::capturing_sink> sink_;
};

}  // namespace ws_test
