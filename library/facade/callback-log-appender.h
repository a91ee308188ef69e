// The appender through which the library's log reaches the embedding program: each record
// becomes one line laid out by the appender's pattern and goes to the callback with its
// level. The logger calls it under its appender mutex, so never twice at once; the text is
// valid only during the callback. A line written on the callback's thread while it runs (the
// embedding program's handler may call the library) is delivered after this one.
#pragma once

#include <functional>

#include "qvlog/appender.h"
#include "qvlog/level.h"

namespace cloud::velkit {

class callback_log_appender final : public qvlog::appender {
 public:
  using callback = std::function<void(const char*, qvlog::level)>;

  // Named "velkit"; the layout stays the base's default until set_format.
  explicit callback_log_appender(callback&& on_line);

  void make_append(const qvlog::record& rec) override;
  void flush() override {}
  bool open() override { return true; }
  void close() override {}

 private:
  callback on_line_;
};

}  // namespace cloud::velkit
