// The values of the two checks and the result objects that carry one value across the
// library's interface. Values are plain data, copied or moved freely between threads; a
// result object belongs to the one caller that received it.
#pragma once

#include <cstdint>
#include <string>

#include "velinor/check_result.h"

namespace cloud::velkit {

// The kind of check; also the diff type of a cache difference query.
enum class check_type : std::int32_t {
  url = 0,
  detect = 1,
};

// The category masks of a URL check. Both come from 32-bit numbers of the service's reply,
// so bits 32 to 63 are 0.
struct check_url_result_value {
  std::uint64_t white = 0;
  std::uint64_t black = 0;

  // Black AND NOT white: a category reported both white and black is not in the verdict.
  std::uint64_t verdict() const { return black & ~white; }
  // `unknown`: true exactly when the verdict is 0. Any other category is taken as a signed
  // 32-bit number widened with its sign: true when all of its bits are in the verdict.
  bool has_category(cloud_url_category::category c) const;
};

struct check_detect_result_value {
  virus_type verdict = virus_type::clean;
  std::string name;
};

class check_url_result final : public check_url_result_iface {
 public:
  explicit check_url_result(check_url_result_value&& value);
  ~check_url_result() override;

  std::uint64_t verdict() const override;
  void release() override;

 private:
  check_url_result_value value_;
};

class check_detect_result final : public check_detect_result_iface {
 public:
  // Moves the name out of `value`.
  explicit check_detect_result(check_detect_result_value&& value);
  ~check_detect_result() override;

  const char* name() const override;
  std::int64_t verdict() const override;
  void release() override;

 private:
  std::int64_t verdict_;
  std::string name_;
};

}  // namespace cloud::velkit
