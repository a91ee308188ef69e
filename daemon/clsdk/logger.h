// The daemon's receiver of libvelinor's log lines: each line enters the daemon's log at the
// daemon level that matches its library level, laid out as the library formatted it. Called
// on the library's threads; holds no data. The cloud bridge owns it and deletes it after it
// has released the library.
#pragma once

#include <string>
#include <string_view>

#include "velinor/log_handler_iface.h"
#include "velinor/log_level.h"

namespace clsdk {

// The daemon level (cf_log_level) of a library level: FTL and ERR Error, WRN Warning, NTC
// Notice, INF Info, every other level Debug.
int daemon_log_level(qvlog::level level) noexcept;

class logger_t final : public cloud::velkit::log_handler_iface {
 public:
  // Writes the line when its daemon level passes the daemon's threshold. A std::exception
  // while doing so loses the line; anything else ends the process.
  void on_log(const char* text, qvlog::level level) noexcept override;
};

// The library reports a failed call by its code alone; why it failed is in the error line it
// writes meanwhile, on the calling thread (its synchronous log mode, which the daemon keeps).
// While a library_reason_t lives, it keeps the message of the last FTL or ERR line that
// reaches logger_t on the thread that made it, whatever the daemon's threshold. Lines of
// other threads are not its business. Scopes on one thread nest; the innermost keeps the line.
class library_reason_t {
 public:
  library_reason_t() noexcept;
  ~library_reason_t();
  library_reason_t(const library_reason_t&) = delete;
  library_reason_t& operator=(const library_reason_t&) = delete;

  // Empty when no such line came.
  const std::string& text() const noexcept { return text_; }

 private:
  friend class logger_t;
  std::string text_;
  library_reason_t* outer_;
};

// The message of a library line: what follows the library's layout (time, level, thread and
// category, each but the time in brackets) and the source prefix ("error_handle.h(37) ");
// the whole line when it is not laid out so.
std::string_view library_message(std::string_view line) noexcept;

}  // namespace clsdk
