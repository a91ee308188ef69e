// What tells the two kinds of check apart, by their cache interface: the check type (also
// the diff type of the cache difference query), the name in texts and log lines, and the
// value and reply types.
#pragma once

#include "cache/cache-iface.h"
#include "check-result/check-result.h"
#include "rest-client/query/response-data.h"

namespace cloud::velkit {

template <typename CacheIface>
struct checker_traits;

template <>
struct checker_traits<url_cache_iface> {
  static constexpr check_type type = check_type::url;
  static constexpr const char* name = "url";
  using value_type = check_url_result_value;
  using response_type = check_url_response_data;
};

template <>
struct checker_traits<detects_cache_iface> {
  static constexpr check_type type = check_type::detect;
  static constexpr const char* name = "detect";
  using value_type = check_detect_result_value;
  using response_type = check_detect_response_data;
};

}  // namespace cloud::velkit
