/*
 * Builds the connection statistics as a tree of named metrics under "connection": one branch per
 * endpoint and path with request counts, round-trip times and errors, and a "connection_state"
 * branch. Each increment looks up or creates its named counter when it is called, so no counter
 * exists before its first event.
 */
#include "metrics/connection-metric.h"

namespace cloud::velkit {

connection_error_metric::connection_error_metric(const std::string& name) : metric(name) {}
connection_error_metric::~connection_error_metric() = default;

void connection_error_metric::inc_query_timeout() {
  get_or_create_hit_counter("query_timeout").hit();
}

void connection_error_metric::inc_adaptive_timeout() {
  get_or_create_hit_counter("adaptive_timeout").hit();
}

void connection_error_metric::inc_invalid_token() {
  get_or_create_hit_counter("invalid_token").hit();
}

void connection_error_metric::inc_not_running() {
  get_or_create_hit_counter("not_running").hit();
}

void connection_error_metric::inc_generic_error(const std::string& text) {
  // Each distinct text gets its own counter under "generic": two failures with the same text add 2
  // to one counter.
  get_or_create_nested_metric<statistic::metric>("generic").get_or_create_hit_counter(text).hit();
}

connection_request_metric::connection_request_metric(const std::string& name) : metric(name) {}
connection_request_metric::~connection_request_metric() = default;

void connection_request_metric::inc_success() {
  get_or_create_hit_counter("success").hit();
}

void connection_request_metric::inc_fail() {
  get_or_create_hit_counter("fail").hit();
}

void connection_request_metric::inc_total() {
  get_or_create_hit_counter("total").hit();
}

void connection_request_metric::add_rtt(std::chrono::nanoseconds duration) {
  // Kept in microseconds: 2,500,000 ns adds 2500 to the mean, and the integer division drops the
  // rest, so 999 ns adds 0.
  get_or_create_mean_counter("rtt").add(duration.count() / 1000);
}

connection_error_metric& connection_request_metric::error_metric() {
  return get_or_create_nested_metric<connection_error_metric>("error");
}

connection_state_metric::connection_state_metric(const std::string& name) : metric(name) {}
connection_state_metric::~connection_state_metric() = default;

void connection_state_metric::inc_good() {
  get_or_create_hit_counter("good").hit();
}

void connection_state_metric::inc_slow() {
  get_or_create_hit_counter("slow").hit();
}

void connection_state_metric::inc_dead() {
  get_or_create_hit_counter("dead").hit();
}

void connection_state_metric::inc_unknown() {
  get_or_create_hit_counter("unknown").hit();
}

connection_metric::connection_metric() : metric("connection") {}
connection_metric::~connection_metric() = default;

connection_request_metric& connection_metric::get_request_metric(const std::string& endpoint, const std::string& path) {
  // Nested by endpoint, then by path: a request to endpoint e on path p counts under connection,
  // then e, then p.
  return get_or_create_nested_metric<statistic::metric>(endpoint)
      .get_or_create_nested_metric<connection_request_metric>(path);
}

connection_state_metric& connection_metric::get_state_metric() {
  return get_or_create_nested_metric<connection_state_metric>("connection_state");
}

}  // namespace cloud::velkit
