// An appender for tests that hands each record a real qvlog::logger delivers to a function,
// on the delivering thread, as the library's appender hands each line to the embedding
// program's log handler: a test's handler may call the code under test from there.
#pragma once

#include <functional>
#include <utility>

#include "qvlog/appender.h"
#include "qvlog/record.h"

namespace testing_support {

class calling_appender : public qvlog::appender {
 public:
  explicit calling_appender(std::function<void(const qvlog::record&)> on_record)
      : qvlog::appender("calling"), on_record_(std::move(on_record)) {}

  void make_append(const qvlog::record& rec) override { on_record_(rec); }
  void flush() override {}
  bool open() override { return true; }
  void close() override {}

 private:
  const std::function<void(const qvlog::record&)> on_record_;
};

}  // namespace testing_support
