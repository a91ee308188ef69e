// An appender is one output of a logger: a name, a layout formatter that turns records
// into lines, and open and close handlers that describe header lines. Derived classes write
// the lines to their medium. The logger never runs one appender's make_append or flush on
// two threads at once; set_format may run on any thread at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "qvlog/formatter.h"
#include "qvlog/record.h"
#include "velinor/export.h"

namespace qvlog {

// Carried from a derived appender to its handlers and to the logger's support error
// handler; the logging library does not interpret them.
enum class open_reason : std::int32_t { open = 0, reopen = 1 };
enum class close_reason : std::int32_t { close = 0, reopen = 1, shutdown = 2 };
enum class support_error_state : std::int32_t { failed = 0, recovered = 1, fatal = 2 };

namespace detail {

// Thrown by a derived appender when its medium fails; the logger hands what() and state()
// to its support error handler.
class VELINOR_API support_exception : public std::runtime_error {
 public:
  support_exception(const std::string& message, support_error_state state);
  support_error_state state() const { return state_; }

 private:
  support_error_state state_;
};

}  // namespace detail

class VELINOR_API appender {
 public:
  using open_handler = std::function<void(open_reason, header_info&)>;
  using close_handler = std::function<void(close_reason, header_info&)>;

  // Starts with the default layout "%d [%p] [%5t] [%c] %m".
  explicit appender(const std::string& name);
  appender(appender&& other) noexcept;
  appender& operator=(appender&& other) noexcept;
  appender(const appender&) = delete;
  appender& operator=(const appender&) = delete;
  virtual ~appender();

  virtual void make_append(const record& rec) = 0;
  virtual void flush() = 0;
  // True when the medium is usable; the logger calls it once when the appender is added
  // and uses the appender whatever it returns.
  virtual bool open() = 0;
  virtual void close() = 0;

  const std::string& name() const;

  // Installs a layout left pending by set_format, then returns the current formatter; the
  // caller formats with its copy without any lock.
  std::shared_ptr<formatter> get_formatter() const;
  // The new layout applies from the next get_formatter(). A bad pattern throws and
  // changes nothing.
  void set_format(const std::string& pattern);
  void set_format(const std::string& pattern, printer_factory factory);

  void set_open_handler(open_handler handler);
  void set_close_handler(close_handler handler);
  // A header record when the handler left a non-empty message, else an empty pointer.
  std::shared_ptr<record> get_header_after_open(open_reason reason);
  std::shared_ptr<record> get_header_before_close(close_reason reason);

 private:
  class impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace qvlog
