// The process-wide global logger and the free functions that act on it. The global logger
// is made on first use (threshold 0: nothing is logged until set_level) and released at
// normal process exit; it is separate from every logger made with logger::create. The
// free functions catch nothing: the logger's exceptions reach the caller.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#include "qvlog/logger.h"
#include "velinor/export.h"

namespace qvlog {

namespace global {
VELINOR_API std::shared_ptr<logger> get_engine();
}  // namespace global

VELINOR_API void set_level(level lvl);
VELINOR_API level get_level();
VELINOR_API bool is_logged(level lvl);
VELINOR_API void set_error_handler(error_handler handler);
VELINOR_API void set_support_error_handler(support_error_handler handler);
VELINOR_API void set_log_mode(log_mode mode);
VELINOR_API log_mode get_log_mode();
VELINOR_API void set_queue_size(std::uint32_t size);
VELINOR_API std::uint32_t queue_size();
VELINOR_API void set_queue_overflow_policy(queue_overflow_policy policy);
VELINOR_API queue_overflow_policy get_queue_overflow_policy();
VELINOR_API void set_flush_on(level lvl);
VELINOR_API level flush_on();
VELINOR_API void flush();
VELINOR_API void disable_unordering();
VELINOR_API void allow_unordering();
VELINOR_API bool is_unoredering_allowed();
VELINOR_API void add_appender(std::shared_ptr<appender> app);
VELINOR_API void remove_appender(std::shared_ptr<appender> app);
VELINOR_API void add_appender(const std::string& category, std::shared_ptr<appender> app);
VELINOR_API void remove_appender(const std::string& category, std::shared_ptr<appender> app);
VELINOR_API void drop_all_appenders();
VELINOR_API void shutdown();
VELINOR_API sublogger get(const std::string& category);
// A stream on the global logger; the level is tested when the statement ends.
VELINOR_API stream log(level lvl);
VELINOR_API void log(level lvl, const std::string& text);
VELINOR_API void log(level lvl, std::string&& text);
VELINOR_API void logf(level lvl, const char* format, ...) __attribute__((format(printf, 2, 3)));
VELINOR_API void valogf(level lvl, const char* format, va_list args);

}  // namespace qvlog
