/*
 * Forwards each public logging call to one process-wide logger that get_engine creates on first
 * use, so every function here shares that logger's level, mode, queue settings and appenders.
 * Settings made through these functions last until process exit or shutdown.
 */
#include "qvlog/global.h"

namespace qvlog {

namespace global {
std::shared_ptr<logger> get_engine() {
  // Made once under the thread-safe initialisation of a function-local static; a failed
  // creation leaves it unmade for the next call. Released at normal process exit.
  static const std::shared_ptr<logger> engine = logger::create();
  return engine;
}
}  // namespace global

void set_level(level lvl) {
  global::get_engine()->set_level(lvl);
}
level get_level() {
  return global::get_engine()->get_level();
}
bool is_logged(level lvl) {
  return global::get_engine()->is_logged(lvl);
}
void set_error_handler(error_handler handler) {
  global::get_engine()->set_error_handler(std::move(handler));
}
void set_support_error_handler(support_error_handler handler) {
  global::get_engine()->set_support_error_handler(std::move(handler));
}
// Switching to async starts the logger's single logging thread the first time; a failure to start
// it throws here and leaves writers delivering records themselves.
void set_log_mode(log_mode mode) {
  global::get_engine()->set_log_mode(mode);
}
log_mode get_log_mode() {
  return global::get_engine()->get_log_mode();
}
// Zero is stored as 1024; the size is read only when the logging thread starts, so a change after
// the first switch to async does not resize the queue.
void set_queue_size(std::uint32_t size) {
  global::get_engine()->set_queue_size(size);
}
std::uint32_t queue_size() {
  return global::get_engine()->queue_size();
}
void set_queue_overflow_policy(queue_overflow_policy policy) {
  global::get_engine()->set_queue_overflow_policy(policy);
}
queue_overflow_policy get_queue_overflow_policy() {
  return global::get_engine()->get_queue_overflow_policy();
}
// Throws std::invalid_argument for a level below 1 or above levels::dbg3.
void set_flush_on(level lvl) {
  global::get_engine()->set_flush_on(lvl);
}
level flush_on() {
  return global::get_engine()->flush_on();
}
// An appender's flush failure goes to the error handler instead of reaching the caller.
void flush() {
  global::get_engine()->flush();
}
void disable_unordering() {
  global::get_engine()->disable_unordering();
}
void allow_unordering() {
  global::get_engine()->allow_unordering();
}
bool is_unoredering_allowed() {
  return global::get_engine()->is_unoredering_allowed();
}
void add_appender(std::shared_ptr<appender> app) {
  global::get_engine()->add_appender(std::move(app));
}
void remove_appender(std::shared_ptr<appender> app) {
  global::get_engine()->remove_appender(std::move(app));
}
void add_appender(const std::string& category, std::shared_ptr<appender> app) {
  global::get_engine()->add_appender(category, std::move(app));
}
void remove_appender(const std::string& category, std::shared_ptr<appender> app) {
  global::get_engine()->remove_appender(category, std::move(app));
}
void drop_all_appenders() {
  global::get_engine()->drop_all_appenders();
}
// Joins the logging thread and drops all appenders; records written afterwards are discarded.
void shutdown() {
  global::get_engine()->shutdown();
}
sublogger get(const std::string& category) {
  // Throws std::runtime_error on an empty category; the sublogger shares the category's settings
  // with later calls for the same name.
  return global::get_engine()->get_sublogger(category);
}
stream log(level lvl) {
  // The stream refers to the global logger, which the static keeps alive until exit.
  return global::get_engine()->log(lvl);
}
void log(level lvl, const std::string& text) {
  global::get_engine()->log(lvl, text, {});
}
void log(level lvl, std::string&& text) {
  global::get_engine()->log(lvl, std::move(text), {});
}
void logf(level lvl, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Catching and rethrowing makes va_end run even when valogf throws, pairing it with va_start.
  try {
    valogf(lvl, format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
}
void valogf(level lvl, const char* format, va_list args) {
  global::get_engine()->valogf(lvl, format, args, {});
}

}  // namespace qvlog
