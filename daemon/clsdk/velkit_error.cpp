/*
 * Maps library result codes through one table that holds both each code's message text and its
 * qv::ErrorCode. find bounds-checks a code once, so message and rc_to_error_code agree on which
 * codes are known. velkit_category hands out a single function-local instance. The cl::Url printer
 * redacts the URL before writing it, then lists its addresses.
 */
#include "clsdk/velkit_error.h"

#include <array>

#include "common/urls.h"

namespace clsdk {

namespace {

struct code_entry_t {
  const char* message;
  qv::ErrorCode error;
};

// Indexed by code - 1.
constexpr std::array<code_entry_t, 12> codes = {{
    {"cloud::velkit::rc : connection error", qv::EC_NETWORK_ERROR},
    {"cloud::velkit::rc : parse error", qv::EC_BAD_MESSAGE_FORMAT},
    {"cloud::velkit::rc : responce code error", qv::EC_CANCELED},
    {"cloud::velkit::rc : internal error", qv::EC_UNEXPECTED_MESSAGE},
    {"cloud::velkit::rc : token expired error", qv::EC_INVALID_TOKEN},
    {"cloud::velkit::rc : invalide parameter error", qv::EC_INVALID_ARGUMENT},
    {"cloud::velkit::rc : disabled", qv::EC_HOST_OFFLINE},
    {"cloud::velkit::rc : unknown error", qv::EC_UNKNOWN_OPTION},
    {"cloud::velkit::rc : unintended", qv::EC_UNKNOWN_STATE},
    {"cloud::velkit::rc : protobuf serialization error", qv::EC_PROTOCOL_VIOLATION},
    {"cloud::velkit::rc : flatbuffer serialization error", qv::EC_PROTOCOL_VIOLATION},
    {"cloud::velkit::rc : deprecated", qv::EC_INVALID_OPERATION},
}};

const code_entry_t* find(int code) noexcept {
  // Example: code 3 reads codes[2]; code 0, a negative code or 13 gives null.
  if (code < 1 || code > static_cast<int>(codes.size())) return nullptr;
  return &codes[static_cast<std::size_t>(code - 1)];
}

}  // namespace

const char* velkit_error_category_t::name() const noexcept {
  return "cloud::velkit::rc";
}

std::string velkit_error_category_t::message(int code) const {
  const auto* entry = find(code);
  // The fallback text makes message total over every int.
  return entry ? entry->message : "cloud::velkit unrecognizable error";
}

const boost::system::error_category& velkit_category() noexcept {
  // Built once on first call, so every error_code made with make_velkit_error_code refers to this
  // same category object.
  static const velkit_error_category_t instance{};
  return instance;
}

// Codes 10 and 11 both map to EC_PROTOCOL_VIOLATION, so the library code cannot be recovered from
// the result.
qv::ErrorCode rc_to_error_code(int code) noexcept {
  const auto* entry = find(code);
  return entry ? entry->error : qv::EC_UNEXPECTED_ERROR;
}

}  // namespace clsdk

namespace cl {

std::ostream& operator<<(std::ostream& out, const Url& url) {
  out << cloud::velkit::urls::redact_password(url.url()) << " (";
  for (int i = 0; i < url.address_size(); ++i) {
    if (i > 0) out << ", ";
    out << url.address(i);
  }
  return out << ")";
}

}  // namespace cl
