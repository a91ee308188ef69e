#include "velinor/c_api.h"

#include <exception>
#include <string>

#include "common/utils.h"
#include "facade/create-client.h"
#include "velinor/rc.h"
#include "velinor/velinor.h"

namespace cloud::velkit::c_api {

namespace {

// The last error of the process: written only by a failing creation, never reset. Not
// locked and not per thread: creation and the readers must not run at the same time.
int last_error_code = rc::success;
std::string last_error_text;

constexpr int sdk_version = 2004;

}  // namespace

void set_last_error(const char* text) noexcept {
  last_error_code = rc::internal_error;
  try {
    last_error_text = text;
  } catch (...) {
    last_error_text.clear();  // keeps its storage, never throws
  }
}

}  // namespace cloud::velkit::c_api

extern "C" {

cloud::velkit::velinor_iface* CreateVelinor(const char* client_id, const char* system_info,
                                            client_platforms::Platforms platform, bool beta) {
  // The allocation is freed by the new expression itself when the constructor throws.
  return cloud::velkit::c_api::create_client([&]() -> cloud::velkit::velinor_iface* {
    return new cloud::velkit::velinor(client_id, system_info, platform, beta);
  });
}

int GetLastVELKITError() {
  return cloud::velkit::c_api::last_error_code;
}

const char* GetLastVELKITDescription() {
  return cloud::velkit::c_api::last_error_text.c_str();
}

int GetVELKITVersion() {
  return cloud::velkit::c_api::sdk_version;
}

const char* GetProductVersion() {
  return cloud::velkit::utils::product_version();
}
}
