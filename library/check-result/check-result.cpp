/*
 * Implements the result objects that carry one check value across the library's interface, and the
 * category test of a URL verdict.
 */
#include "check-result/check-result.h"

#include <utility>

namespace cloud::velkit {

bool check_url_result_value::has_category(cloud_url_category::category c) const {
  if (c == cloud_url_category::unknown) return verdict() == 0;
  // A negative category sets bits 32 to 63, which a verdict built from the service's 32-bit masks
  // lacks, so it tests false.
  const auto bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(c)));
  return (verdict() & bits) == bits;
}

check_url_result::check_url_result(check_url_result_value&& value) : value_(value) {}
check_url_result::~check_url_result() = default;

std::uint64_t check_url_result::verdict() const {
  return value_.verdict();
}

void check_url_result::release() {
  // Ends the object's life: the caller must not use the pointer afterwards, and the object must
  // have come from new.
  delete this;
}

check_detect_result::check_detect_result(check_detect_result_value&& value)
    : verdict_(static_cast<std::int64_t>(value.verdict)), name_(std::move(value.name)) {
  value.name.clear();  // a moved-from string is unspecified; the caller sees it empty
}

check_detect_result::~check_detect_result() = default;

const char* check_detect_result::name() const {
  return name_.c_str();
}

std::int64_t check_detect_result::verdict() const {
  return verdict_;
}

void check_detect_result::release() {
  delete this;
}

}  // namespace cloud::velkit
