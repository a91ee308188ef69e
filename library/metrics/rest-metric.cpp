/*
 * Records HTTP transfer failures and timings by building a path of nested metrics for each event
 * and hitting the counter at its end. Every level is created on demand through
 * get_or_create_nested_metric, and each call locks only the metric it is called on. Message texts
 * and numeric codes become metric and counter names unchanged.
 */
#include "metrics/rest-metric.h"

namespace cloud::velkit {

time_stat_metric::time_stat_metric(const std::string& name) : metric(name) {}
time_stat_metric::~time_stat_metric() = default;

void time_stat_metric::add_stat(const time_stat& stat) {
  get_or_create_mean_counter("namelookup_us").add(stat.namelookup);
  get_or_create_mean_counter("connect_us").add(stat.connect);
  get_or_create_mean_counter("appconnect_us").add(stat.appconnect);
  get_or_create_mean_counter("pretransfer_us").add(stat.pretransfer);
  get_or_create_mean_counter("starttransfer_us").add(stat.starttransfer);
  get_or_create_mean_counter("total_us").add(stat.total);
  get_or_create_mean_counter("redirect_us").add(stat.redirect);
}

rest_metric::rest_metric() : metric("rest") {}
rest_metric::~rest_metric() = default;

statistic::metric& rest_metric::query_metric(const std::string& endpoint, const std::string& query) {
  // Two look-ups under two separate locks. Two threads reporting the same new endpoint and query
  // get the same nested metric, because each level finds or emplaces under its own mutex.
  return get_or_create_nested_metric<statistic::metric>(endpoint).get_or_create_nested_metric<statistic::metric>(query);
}

void rest_metric::inc_curl_error(const std::string& endpoint, const std::string& query, CURLcode code,
                                 std::string message) {
  // Replacing libcurl's text for timeouts keeps every timeout of a query under one counter,
  // whatever message the transfer produced.
  if (code == CURLE_OPERATION_TIMEDOUT) message = "Operation timed out";
  // The code becomes a decimal metric name, so code 7 becomes "7".
  query_metric(endpoint, query)
      .get_or_create_nested_metric<statistic::metric>("curl_error")
      .get_or_create_nested_metric<statistic::metric>(std::to_string(static_cast<int>(code)))
      .get_or_create_hit_counter(message)
      .hit();
}

void rest_metric::inc_rest_error(const std::string& endpoint, const std::string& query, long status,
                                 const std::string& message) {
  query_metric(endpoint, query)
      .get_or_create_nested_metric<statistic::metric>("rest_error")
      .get_or_create_nested_metric<statistic::metric>(std::to_string(status))
      .get_or_create_hit_counter(message)
      .hit();
}

void rest_metric::inc_generic_error(const std::string& endpoint, const std::string& query, const std::string& message) {
  query_metric(endpoint, query)
      .get_or_create_nested_metric<statistic::metric>("generic_error")
      .get_or_create_hit_counter(message)
      .hit();
}

void rest_metric::inc_generic_error(const std::string& message) {
  // Events that are not tied to an endpoint and query land in this root-level "generic_error",
  // separate from the per-query ones.
  get_or_create_nested_metric<statistic::metric>("generic_error").get_or_create_hit_counter(message).hit();
}

void rest_metric::add_time_stat(const std::string& endpoint, const std::string& query, const time_stat& stat) {
  query_metric(endpoint, query).get_or_create_nested_metric<time_stat_metric>("time_stat").add_stat(stat);
}

}  // namespace cloud::velkit
