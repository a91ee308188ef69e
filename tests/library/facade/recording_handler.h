// A log handler for tests of the library's interface: keeps every line it receives with its
// level and the thread that delivered it. Uses only the public headers, so the tests linked
// against the shared library alone use it too. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velinor/log_handler_iface.h"

namespace facade_test {

struct handled_line {
  std::string text;
  qvlog::level level;
  std::thread::id thread;
};

class recording_handler final : public cloud::velkit::log_handler_iface {
 public:
  void on_log(const char* text, qvlog::level level) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({text, level, std::this_thread::get_id()});
  }
  std::vector<handled_line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  // The lines whose text contains `part`.
  std::vector<handled_line> containing(const std::string& part) const {
    std::lock_guard lock(mutex_);
    std::vector<handled_line> found;
    for (const auto& line : lines_) {
      if (line.text.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<handled_line> lines_;  // guarded by mutex_
};

}  // namespace facade_test
