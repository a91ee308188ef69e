// One call of the cloud service's REST interface: its path, method, version, whether it
// carries the bearer token, its request body and the reply object that the REST client
// fills. Built with std::make_shared, used by one task at a time, then released; nothing in
// a query is locked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "rest-client/query/request-data.h"
#include "rest-client/query/response-data.h"

namespace cloud::velkit {

enum class method_enum : std::int32_t {
  get = 0,
  post = 1,
};

enum class version_enum : std::int32_t {
  ver1 = 0,
};

class query_iface {
 public:
  virtual ~query_iface() = default;
  // "/" and the path name: "/checkURL", "/FlatData/threat_detect".
  virtual std::string path() const = 0;
  // The request body's serialize(); its exceptions pass through.
  virtual std::string payload() const = 0;
  virtual std::string method() const = 0;
  virtual std::string version() const = 0;
  virtual bool need_token() const = 0;
  // The endpoint the query was last sent to; empty before the first send.
  virtual std::string endpoint() = 0;
  virtual void set_endpoint(const std::string& endpoint) = 0;
};

template <typename Request, typename Response>
class base_query : public query_iface {
 public:
  base_query(std::string_view name, method_enum method, version_enum version, bool need_token, Request&& request)
      : name_(name),
        method_(method),
        version_(version),
        need_token_(need_token),
        request_(std::move(request)),
        method_names_{{method_enum::get, "get"}, {method_enum::post, "post"}},
        version_names_{{version_enum::ver1, "/ver1"}} {}

  std::string path() const override { return "/" + name_; }
  std::string payload() const override { return request_.serialize(); }
  std::string method() const override { return name_of(method_names_, method_); }
  std::string version() const override { return name_of(version_names_, version_); }
  bool need_token() const override { return need_token_; }
  std::string endpoint() override { return endpoint_; }
  void set_endpoint(const std::string& endpoint) override { endpoint_ = endpoint; }

  const Request& request() const { return request_; }
  // Filled by the REST client when the call succeeds; read by the caller afterwards.
  Response& response() { return response_; }

 private:
  template <typename Map, typename Key>
  static std::string name_of(const Map& names, Key key) {
    const auto it = names.find(key);
    return it == names.end() ? std::string() : it->second;
  }

  std::string name_;
  std::string endpoint_;
  method_enum method_;
  version_enum version_;
  bool need_token_;
  Request request_;
  Response response_;
  std::map<method_enum, std::string> method_names_;
  std::map<version_enum, std::string> version_names_;
};

using authorization_query = base_query<authorization_request_data, authorization_response_data>;
using settings_query = base_query<settings_request_data, settings_response_data>;
using statistics_query = base_query<statistics_request_data, statistics_response_data>;
using check_url_query = base_query<check_url_request_data, check_url_response_data>;
using check_detect_query = base_query<check_detect_request_data, check_detect_response_data>;
using check_diff_query = base_query<check_diff_request_data, check_diff_response_data>;
using payload_query = base_query<payload_data_request, payload_data_response>;

class query_factory {
 public:
  // "ProtoData/<name>" or "FlatData/<name>", with the token, POST, "/ver1". Throws
  // std::invalid_argument "unknown payload type: <n>" for any other payload kind.
  std::shared_ptr<payload_query> create_payload_query(payload_data_request&& request) const;
};

}  // namespace cloud::velkit
