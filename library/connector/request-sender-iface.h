// The outlet through which the checkers and the cache diff checkers reach the cloud
// service: one send per query kind. Every failure is an exception; a returned optional is
// present whenever the query succeeded. Implementations are safe to call from many threads.
// The virtual slot order is fixed: destructor, then the five sends in the order below.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "rest-client/query/request-data.h"
#include "rest-client/query/response-data.h"

namespace cloud::velkit {

class request_sender_iface : public std::enable_shared_from_this<request_sender_iface> {
 public:
  virtual ~request_sender_iface() = default;

  // "statistics", untracked, waited for up to the HTTP time-out.
  virtual std::optional<statistics_response_data> send(statistics_request_data&& request) = 0;
  // "checkURL", tracked by the adaptive time-out; `callback` receives a reply that arrives
  // after the wait gave up (empty: such a reply is dropped).
  virtual std::optional<check_url_response_data> send(check_url_request_data&& request,
                                                      std::function<void(const check_url_response_data&)> callback) = 0;
  // "checkDetect", tracked like "checkURL".
  virtual std::optional<check_detect_response_data> send(
      check_detect_request_data&& request, std::function<void(const check_detect_response_data&)> callback) = 0;
  // "checkDiff", untracked.
  virtual std::optional<check_diff_response_data> send(check_diff_request_data&& request) = 0;
  // "ProtoData/<name>" or "FlatData/<name>", untracked.
  virtual std::optional<payload_data_response> send(payload_data_request&& request) = 0;
};

}  // namespace cloud::velkit
