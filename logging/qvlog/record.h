// One log event on its way from a statement to the outputs, and the header and footer
// descriptions that appenders fill in. Records are plain value holders owned by exactly
// one std::unique_ptr; their accessors take no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qvlog/level.h"
#include "velinor/export.h"

namespace qvlog {

// Base of extra payloads that a record can carry beside its text.
class VELINOR_API additional_info {
 public:
  virtual ~additional_info();
};

using additional_infos = std::vector<std::unique_ptr<additional_info>>;
using time_point = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

class VELINOR_API record {
 public:
  // Note the argument order: message, level, category. The time stamp and the kernel
  // thread id of the constructing thread are taken here.
  record(const std::string& message, level lvl, const std::string& category, additional_infos infos);
  record(std::string&& message, level lvl, const std::string& category, additional_infos infos);

  record(const record&) = delete;
  record& operator=(const record&) = delete;

  const std::string& message() const { return message_; }
  const std::string& category() const { return category_; }
  level get_level() const { return level_; }
  time_point timestamp() const { return timestamp_; }
  void set_timestamp(const time_point& tp) { timestamp_ = tp; }
  std::int64_t thread_id() const { return thread_id_; }
  const additional_infos& info() const { return infos_; }

 private:
  level level_;
  std::string category_;
  time_point timestamp_;
  std::string message_;
  additional_infos infos_;
  std::int64_t thread_id_;
};

class VELINOR_API header_info {
 public:
  header_info() = default;

  const std::string& message() const { return message_; }
  void set_message(const std::string& message) { message_ = message; }
  const std::string& category() const { return category_; }
  void set_category(const std::string& category) { category_ = category; }
  level get_level() const { return level_; }
  void set_level(level lvl) { level_ = lvl; }

 private:
  std::string message_;
  std::string category_;
  level level_ = levels::inf;
};

}  // namespace qvlog
