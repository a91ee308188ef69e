// Endpoints and TLS material reach the library through the environment at creation; the
// programs that a test starts inherit them.
#pragma once

#include <stdlib.h>

#include <string>

namespace testing_support {

class environment_guard {
 public:
  environment_guard(const std::string& endpoints, const std::string& tls_dir) {
    setenv("VELINOR_ENDPOINTS", endpoints.c_str(), 1);
    setenv("VELINOR_TLS_DIR", tls_dir.c_str(), 1);
  }
  ~environment_guard() {
    unsetenv("VELINOR_ENDPOINTS");
    unsetenv("VELINOR_TLS_DIR");
  }
  environment_guard(const environment_guard&) = delete;
  environment_guard& operator=(const environment_guard&) = delete;
};

}  // namespace testing_support
