// Failures and timings of the library's HTTP transfers, per endpoint and query. The tree
// under "rest":
//   <endpoint> / <query> / "curl_error" / <libcurl code> (one counter per message)
//                        / "rest_error" / <HTTP status>  (one counter per message)
//                        / "generic_error"               (one counter per message)
//                        / "time_stat" (seven mean counters, microseconds)
//   "generic_error" (one counter per message)
// Every name is created on its first event; message texts become counter names as they
// are. Safe from any thread.
#pragma once

#include <curl/curl.h>

#include <string>

#include "metrics/metric.h"
#include "metrics/time-stat.h"

namespace cloud::velkit {

class time_stat_metric : public statistic::metric {
 public:
  explicit time_stat_metric(const std::string& name);
  ~time_stat_metric() override;

  // One sample into each of "namelookup_us", "connect_us", "appconnect_us",
  // "pretransfer_us", "starttransfer_us", "total_us" and "redirect_us", in this order.
  void add_stat(const time_stat& stat);
};

class rest_metric : public statistic::metric {
 public:
  rest_metric();
  ~rest_metric() override;

  // Code 28 (operation timed out) always counts as "Operation timed out".
  void inc_curl_error(const std::string& endpoint, const std::string& query, CURLcode code, std::string message);
  void inc_rest_error(const std::string& endpoint, const std::string& query, long status, const std::string& message);
  void inc_generic_error(const std::string& endpoint, const std::string& query, const std::string& message);
  void inc_generic_error(const std::string& message);
  // Throws std::invalid_argument "time_stat pointer is null" when "time_stat" under the
  // query is a metric of another kind.
  void add_time_stat(const std::string& endpoint, const std::string& query, const time_stat& stat);

 private:
  statistic::metric& query_metric(const std::string& endpoint, const std::string& query);
};

}  // namespace cloud::velkit
