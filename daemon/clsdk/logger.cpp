/*
 * Routes the library's log lines into the daemon's log and, for a thread that holds a
 * library_reason_t, keeps the message of its latest error line. Each library_reason_t pushes
 * itself onto a thread-local chain when built and pops itself when destroyed, so on_log always
 * writes into the innermost scope of the calling thread. library_message strips the line's layout
 * and source prefix before the text is kept.
 */
#include "clsdk/logger.h"

#include <cctype>
#include <exception>
#include <string>

#include "cf_log.h"

namespace clsdk {

namespace {

// Head of the calling thread's chain of live scopes; null while none lives.
thread_local library_reason_t* reason_scope = nullptr;

// "name(digits) " at the start of a message: the library's source prefix.
std::size_t source_prefix(std::string_view message) noexcept {
  const auto open = message.find_first_of("( ");
  // Example: in "x.h(37) boom", open is 3, the digits run to 6, ") " matches there, and 8 is
  // returned, leaving "boom".
  if (open == std::string_view::npos || open == 0 || message[open] != '(') return 0;
  std::size_t at = open + 1;
  while (at < message.size() && std::isdigit(static_cast<unsigned char>(message[at])))
    ++at;
  if (at == open + 1 || message.compare(at, 2, ") ") != 0) return 0;
  return at + 2;
}

}  // namespace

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
  if (text == nullptr) return;
  const int daemon_level = daemon_log_level(level);
  try {
    // library_message returns a view into text; assigning it to the std::string copies it, so the
    // kept message outlives the library's buffer.
    if (reason_scope != nullptr && daemon_level == cf_log_error) reason_scope->text_ = library_message(text);
    if (cf_log_enabled(daemon_level)) cf_log_write(daemon_level, std::string(text));
  } catch (const std::exception&) {
    // The line is lost; the library's thread goes on.
  }
}

// Saving the old head lets the destructor restore it, so scopes on one thread must end in reverse
// order of creation.
library_reason_t::library_reason_t() noexcept : outer_(reason_scope) {
  reason_scope = this;
}

library_reason_t::~library_reason_t() {
  reason_scope = outer_;
}

std::string_view library_message(std::string_view line) noexcept {
  // "<time> [<level>] [<thread>] [<category>] <message>"
  std::size_t at = 0;
  for (int field = 0; field < 3; ++field) {
    const auto open = line.find('[', at);
    if (open == std::string_view::npos) return line;
    const auto close = line.find("] ", open + 1);
    if (close == std::string_view::npos) return line;
    at = close + 2;
  }
  const auto message = line.substr(at);
  return message.substr(source_prefix(message));
}

}  // namespace clsdk
