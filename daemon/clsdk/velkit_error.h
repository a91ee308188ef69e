// The library's result codes (cloud::velkit::rc) in the daemon's vocabulary: their error
// category "cloud::velkit::rc" for boost::system::error_code values, their mapping to the
// qv::ErrorCode that a local client receives, and the printing of a cl::Url in log lines.
// Free of state; any thread.
#pragma once

#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>

#include <ostream>
#include <string>

#include "error.pb.h"
#include "nimbusd_client_ipc.pb.h"

namespace clsdk {

// Codes 1 to 12 have their texts ("cloud::velkit::rc : connection error", ...); every other
// value reads "cloud::velkit unrecognizable error". Codes of this category are equivalent to
// no generic condition.
class velkit_error_category_t final : public boost::system::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int code) const override;
};

// The one instance.
const boost::system::error_category& velkit_category() noexcept;

inline boost::system::error_code make_velkit_error_code(int code) noexcept {
  return {code, velkit_category()};
}

// The qv::ErrorCode of a library result code; 0 and unknown codes give EC_UNEXPECTED_ERROR.
qv::ErrorCode rc_to_error_code(int code) noexcept;

}  // namespace clsdk

namespace cl {

// "<url> (<address>, <address>)", " ()" without addresses. A password in the URL prints as
// "<redacted>".
std::ostream& operator<<(std::ostream& out, const Url& url);

}  // namespace cl
