// The request bodies of the cloud service's REST queries. Each body is complete when its
// constructor returns; serialize() gives the exact POST body, the JSON ones compact with
// their keys in byte order, every key taken from the protocol schema's defaults. A body is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "check-result/check-result.h"
#include "velinor/platforms.h"

namespace cloud::velkit {

// The kind of a payload: the serialised form of a protobuf message or of a flatbuffer.
enum class payload_type : std::int32_t {
  protobuf = 0,
  flatbuffers = 1,
};

class base_request_data {
 public:
  // Makes the protocol's texts first (see protobufs/default-texts.h): every query's path
  // and keys are read after its request exists.
  base_request_data();
  virtual ~base_request_data();
  // "null" for the base; every request class overrides it. JSON bodies throw
  // nlohmann::json::type_error 316 for a text that is not valid UTF-8.
  virtual std::string serialize() const;
};

class authorization_request_data : public base_request_data {
 public:
  authorization_request_data(std::string_view client_id, std::string_view system_info, std::string_view lib_version,
                             client_platforms::Platforms platform, bool beta);
  std::string serialize() const override;

 private:
  std::string client_id_;
  std::string system_info_;
  std::string lib_version_;
  client_platforms::Platforms platform_;
  bool beta_;
};

class settings_request_data : public base_request_data {
 public:
  // The empty text: the settings query has no body.
  std::string serialize() const override;
};

class check_url_request_data : public base_request_data {
 public:
  check_url_request_data(std::string_view url, std::vector<std::string>&& ip_list, std::string_view metadata);
  std::string serialize() const override;

 private:
  std::string url_;
  std::vector<std::string> ip_list_;
  std::string metadata_;  // octets; sent as Base64, and only when not empty
};

class check_detect_request_data : public base_request_data {
 public:
  explicit check_detect_request_data(std::string_view hash);
  std::string serialize() const override;

 private:
  std::string hash_;
};

class check_diff_request_data : public base_request_data {
 public:
  check_diff_request_data(check_type type, std::uint64_t prev_last_update_time);
  // Throws std::runtime_error for a type other than url and detect.
  std::string serialize() const override;

  // "url" or "verdict"; std::runtime_error "unknown diff request type <n>" otherwise.
  static std::string get_diff_type_name(check_type type);

 private:
  check_type type_;
  std::uint64_t prev_last_update_time_;
};

class payload_data_request : public base_request_data {
 public:
  payload_data_request(payload_type type, std::string_view name, std::string data);
  // The payload octets unchanged.
  std::string serialize() const override;

  const std::string& name() const { return name_; }
  payload_type type() const { return type_; }

 private:
  std::string name_;
  std::string data_;
  payload_type type_;
};

class statistics_request_data : public base_request_data {
 public:
  // Takes the document over; `value` is left null.
  explicit statistics_request_data(nlohmann::json&& value);
  std::string serialize() const override;

 private:
  nlohmann::json json_;
};

class raw_request_data : public base_request_data {
 public:
  explicit raw_request_data(std::string_view text);
  std::string serialize() const override;

 private:
  std::string text_;
};

}  // namespace cloud::velkit
