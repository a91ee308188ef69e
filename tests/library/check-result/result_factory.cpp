// Makes result objects for the public-header test, which cannot name the implementations.
#include "check-result/check-result.h"

namespace public_header_test {

cloud::velkit::check_url_result_iface* make_url_result(std::uint64_t white, std::uint64_t black) {
  return new cloud::velkit::check_url_result({white, black});
}

cloud::velkit::check_detect_result_iface* make_detect_result(std::int64_t verdict, const char* name) {
  return new cloud::velkit::check_detect_result({static_cast<cloud::velkit::virus_type>(verdict), name});
}

}  // namespace public_header_test
