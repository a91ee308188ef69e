/*
 * Each library error builds its full message text in its constructor and passes it to
 * std::runtime_error, so what() is fixed from construction on. The three timeout errors format
 * their duration with milliseconds_text. Their static msg builders return the same text without
 * constructing an exception.
 */
#include "common/exceptions.h"

#include <sstream>

namespace cloud::velkit {

namespace {

// Whole milliseconds, truncated toward zero, as a signed decimal.
std::string milliseconds_text(const std::chrono::nanoseconds& timeout) {
  // duration_cast truncates toward zero. For example, 1999999ns gives "1", -1500000ns gives "-1",
  // and anything under 1ms gives "0".
  std::ostringstream text;
  text << std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return text.str();
}

}  // namespace

velkit_error::velkit_error(const std::string& message) : std::runtime_error(message) {}
velkit_error::~velkit_error() = default;

// The name is prefixed to the text, so "url" becomes "url is disabled".
disabled_error::disabled_error(const std::string& name) : velkit_error(name + " is disabled") {}
disabled_error::~disabled_error() = default;

// With message "bad gateway" and code 502, the text is "response is not 200 (502): bad gateway".
// The code is also kept apart for rc().
response_code_error::response_code_error(const std::string& message, long code)
    : velkit_error("response is not 200 (" + std::to_string(code) + "): " + message), code_(code) {}
response_code_error::~response_code_error() = default;

rest_error::rest_error(const std::string& message) : velkit_error(message) {}
rest_error::~rest_error() = default;

ssl_error::ssl_error(const std::string& message) : velkit_error(message) {}
ssl_error::~ssl_error() = default;

token_expired_error::token_expired_error() : velkit_error("auth token is expired") {}
token_expired_error::~token_expired_error() = default;

std::string http_timeout_exceeded_exception::msg(const std::string& name, const std::chrono::nanoseconds& timeout) {
  // A 2.5s timeout named "detect" reads "http timeout of 2500ms exceeded for detect".
  return "http timeout of " + milliseconds_text(timeout) + "ms exceeded for " + name;
}
http_timeout_exceeded_exception::http_timeout_exceeded_exception(const std::string& name,
                                                                 const std::chrono::nanoseconds& timeout)
    : velkit_error(msg(name, timeout)) {}
http_timeout_exceeded_exception::~http_timeout_exceeded_exception() = default;

std::string adaptive_timeout_exceeded_exception::msg(const std::string& name, const std::chrono::nanoseconds& timeout) {
  return "adaptive timeout of " + milliseconds_text(timeout) + "ms exceeded for " + name;
}
adaptive_timeout_exceeded_exception::adaptive_timeout_exceeded_exception(const std::string& name,
                                                                         const std::chrono::nanoseconds& timeout)
    : velkit_error(msg(name, timeout)) {}
adaptive_timeout_exceeded_exception::~adaptive_timeout_exceeded_exception() = default;

std::string task_timeout_exceeded_exception::msg(const std::chrono::nanoseconds& timeout) {
  return "execution time exceeded timeout of " + milliseconds_text(timeout) + "ms";
}
task_timeout_exceeded_exception::task_timeout_exceeded_exception(const std::chrono::nanoseconds& timeout)
    : velkit_error(msg(timeout)) {}
task_timeout_exceeded_exception::~task_timeout_exceeded_exception() = default;

libcurl_timeout_exceeded_exception::libcurl_timeout_exceeded_exception() : velkit_error("libcurl timeout") {}
libcurl_timeout_exceeded_exception::~libcurl_timeout_exceeded_exception() = default;

}  // namespace cloud::velkit
