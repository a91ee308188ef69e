/*
 * Turns each log record into one line using the appender's current formatter and hands that line,
 * with the record's level, to the stored callback.
 */
#include "facade/callback-log-appender.h"

#include <string>
#include <utility>

namespace cloud::velkit {

callback_log_appender::callback_log_appender(callback&& on_line)
    : qvlog::appender("velkit"), on_line_(std::move(on_line)) {}

void callback_log_appender::make_append(const qvlog::record& rec) {
  const auto layout = get_formatter();
  const std::string line = layout->format(rec);
  on_line_(line.c_str(), rec.get_level());
}

}  // namespace cloud::velkit
