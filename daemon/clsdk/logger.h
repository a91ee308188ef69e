// The daemon's receiver of libvelinor's log lines: each line enters the daemon's log at the
// daemon level that matches its library level, laid out as the library formatted it. Called
// on the library's threads; holds no data. The cloud bridge owns it and deletes it after it
// has released the library.
#pragma once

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

}  // namespace clsdk
