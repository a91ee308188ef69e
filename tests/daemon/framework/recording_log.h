// A process logger for tests: records each line as "<level> <text>" (forwarded lines with
// level -1) instead of writing it anywhere.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "cf_log.h"

class recording_log_t final : public cf_log_t {
 public:
  explicit recording_log_t(cf_log_sink_t copy = nullptr) : cf_log_t(std::move(copy), nullptr) {}
  void open() override { opened = true; }
  void log(int level, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::to_string(level) + " " + text);
  }
  void log_forwarded(const std::string& name, pid_t pid, const std::string& text) override {
    log(-1, name + "-" + std::to_string(pid) + " " + text);
  }
  void out_of_memory() noexcept override {}
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  bool opened = false;

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};
