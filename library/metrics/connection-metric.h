// What happens to the library's queries, per endpoint and query path, and how the connector
// judges the connection. The tree under "connection":
//   <endpoint> / <path> (success, fail, total, rtt in microseconds)
//                       / "error" (query_timeout, adaptive_timeout, invalid_token,
//                                  not_running) / "generic" (one counter per error text)
//   "connection_state" (good, slow, dead, unknown)
// Every name is created on its first event. Safe from any thread.
#pragma once

#include <chrono>
#include <string>

#include "metrics/metric.h"

namespace cloud::velkit {

class connection_error_metric : public statistic::metric {
 public:
  explicit connection_error_metric(const std::string& name);
  ~connection_error_metric() override;

  void inc_query_timeout();
  void inc_adaptive_timeout();
  void inc_invalid_token();
  void inc_not_running();
  // One hit on the counter named by the text under the nested "generic".
  void inc_generic_error(const std::string& text);
};

class connection_request_metric : public statistic::metric {
 public:
  explicit connection_request_metric(const std::string& name);
  ~connection_request_metric() override;

  void inc_success();
  void inc_fail();
  void inc_total();
  // One "rtt" sample in whole microseconds (the remainder is dropped).
  void add_rtt(std::chrono::nanoseconds duration);
  connection_error_metric& error_metric();
};

class connection_state_metric : public statistic::metric {
 public:
  explicit connection_state_metric(const std::string& name);
  ~connection_state_metric() override;

  void inc_good();
  void inc_slow();
  void inc_dead();
  void inc_unknown();
};

class connection_metric : public statistic::metric {
 public:
  connection_metric();
  ~connection_metric() override;

  // Locks the root, then the endpoint metric, one at a time.
  connection_request_metric& get_request_metric(const std::string& endpoint, const std::string& path);
  connection_state_metric& get_state_metric();
};

}  // namespace cloud::velkit
