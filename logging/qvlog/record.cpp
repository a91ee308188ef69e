/*
 * Builds records, each stamped at construction with the system clock time cast to nanoseconds and
 * the thread id that os::api::gettid returns for the constructing thread.
 */
#include "qvlog/record.h"

#include "os/api.h"

namespace qvlog {

additional_info::~additional_info() = default;

namespace {
time_point now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}
}  // namespace

record::record(const std::string& message, level lvl, const std::string& category, additional_infos infos)
    : level_(lvl),
      category_(category),
      timestamp_(now()),
      message_(message),
      infos_(std::move(infos)),
      thread_id_(os::api::gettid()) {}

// Moves the text in; otherwise the same as the copying constructor.
record::record(std::string&& message, level lvl, const std::string& category, additional_infos infos)
    : level_(lvl),
      category_(category),
      timestamp_(now()),
      message_(std::move(message)),
      infos_(std::move(infos)),
      thread_id_(os::api::gettid()) {}

}  // namespace qvlog
