// An appender for tests that keeps every record a real qvlog::logger delivers to it: the
// record's fields and the line its layout made. Typical use:
//
//   auto log = testing_support::capturing_logger::create();   // threshold DBG3
//   component c(log.sublogger("cache"));
//   EXPECT_TRUE(log.appender->contains("cache(12) started"));   // or strip_source_prefix
//
// Thread-safe; wait_for_count() waits (without sleeping) for lines delivered elsewhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capturing_sink.h"
#include "qvlog/logger.h"

namespace testing_support {

struct captured_line {
  captured_record record;  // level, category ("" for the logger's own), text, thread id
  std::string line;        // the record as the appender's layout formatted it
};

class capturing_appender : public qvlog::appender {
 public:
  // The layout defaults to the bare message, so lines equal the record texts.
  static std::shared_ptr<capturing_appender> create(const std::string& pattern = "%m");

  explicit capturing_appender(const std::string& pattern = "%m");

  void make_append(const qvlog::record& rec) override;
  void flush() override;
  bool open() override;
  void close() override;

  std::vector<captured_line> captured() const;
  std::vector<captured_record> records() const;
  std::vector<std::string> lines() const;
  std::vector<std::string> texts() const;
  // True when some record's text contains `part`.
  bool contains(const std::string& part) const;
  std::size_t size() const;
  std::size_t flushes() const;
  void clear();
  // Waits until at least `count` records arrived; false when the deadline passed first.
  bool wait_for_count(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mutex_;
  std::vector<captured_line> lines_;  // guarded by mutex_
  std::size_t flushes_ = 0;           // guarded by mutex_
};

// A fresh logger at `threshold` with one capturing appender at its root.
struct capturing_logger {
  static capturing_logger create(qvlog::level threshold = qvlog::levels::dbg3, const std::string& pattern = "%m");

  qvlog::sublogger sublogger(const std::string& category) const { return logger->get_sublogger(category); }

  std::shared_ptr<qvlog::logger> logger;
  std::shared_ptr<capturing_appender> appender;
};

}  // namespace testing_support
