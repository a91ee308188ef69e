// The reply bodies of the cloud service's REST queries. set_response_data keeps the reply
// octet for octet and decodes it; decoding failures are nlohmann::json's own exceptions:
// parse_error for a body that is not one JSON text, type_error 305 for a document that is
// neither an object nor null, type_error 302 for a missing key or a value of the wrong type.
// Members decoded before a failure keep their new values. The parse_error of an
// authenticate reply never quotes the body (the parser's "; last read: '...'" could be the
// token); its position and description stay. One thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check-result/check-result.h"

namespace cloud::velkit {

// The answer of a cache difference query.
struct cache_invalidation_info {
  bool full_clean_needed = false;
  std::uint64_t last_update_time = 0;  // in the service's own unit
  std::vector<std::string> changed_hashes;
};

class base_response_data {
 public:
  virtual ~base_response_data();
  virtual void deserialize() = 0;

  // Replaces the raw body, then decodes it; exceptions of deserialize() pass unchanged.
  void set_response_data(std::string_view body);

  std::string response_data_;  // every octet as received
};

class authorization_response_data : public base_response_data {
 public:
  void deserialize() override;
  const std::string& token() const { return token_; }
  std::chrono::nanoseconds lifetime() const { return lifetime_; }

 private:
  std::string token_;
  std::chrono::nanoseconds lifetime_{0};  // saturates for lifetimes beyond ~292 years
};

// The reply is the remote settings flatbuffer itself, kept in response_data_.
class settings_response_data : public base_response_data {
 public:
  void deserialize() override;
};

class check_url_response_data : public base_response_data {
 public:
  void deserialize() override;
  check_url_result_value result() const;

 private:
  std::uint32_t white_ = 0;
  std::uint32_t black_ = 0;
};

class check_detect_response_data : public base_response_data {
 public:
  void deserialize() override;
  check_detect_result_value result() const;

 private:
  std::string name_;
  std::int64_t verdict_ = 0;
};

class check_diff_response_data : public base_response_data {
 public:
  void deserialize() override;
  cache_invalidation_info& info() { return info_; }

 private:
  cache_invalidation_info info_;
};

// The body of a reply whose status is not 200.
class error_response_data : public base_response_data {
 public:
  void deserialize() override;
  const std::string& error_msg() const { return error_; }

 private:
  std::string error_;
};

class payload_data_response : public base_response_data {
 public:
  void deserialize() override;
  const std::string& status() const { return status_; }

 private:
  std::string status_;
};

class statistics_response_data : public base_response_data {
 public:
  void deserialize() override;
  const std::string& status() const { return status_; }

 private:
  std::string status_;
};

}  // namespace cloud::velkit
