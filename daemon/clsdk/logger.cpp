#include "clsdk/logger.h"

#include <exception>
#include <string>

#include "cf_log.h"

namespace clsdk {

int daemon_log_level(qvlog::level level) noexcept {
  switch (level) {
    case qvlog::levels::ftl:
    case qvlog::levels::err:
      return cf_log_error;
    case qvlog::levels::wrn:
      return cf_log_warning;
    case qvlog::levels::ntc:
      return cf_log_notice;
    case qvlog::levels::inf:
      return cf_log_info;
    default:
      return cf_log_debug;
  }
}

void logger_t::on_log(const char* text, qvlog::level level) noexcept {
  const int daemon_level = daemon_log_level(level);
  if (!cf_log_enabled(daemon_level) || text == nullptr) return;
  try {
    cf_log_write(daemon_level, std::string(text));
  } catch (const std::exception&) {
    // The line is lost; the library's thread goes on.
  }
}

}  // namespace clsdk
