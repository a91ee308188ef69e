// Runs the daemon's objects on an event loop driven by the test thread, with the process log
// recorded: run_until keeps the loop going until a condition holds, catching the exit status
// that the daemon's objects throw (a qv::ErrorCode value) the way main does.
#pragma once

#include <poll.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../framework/recording_log.h"
#include "cf_log.h"
#include "error.pb.h"

class daemon_loop_t {
 public:
  daemon_loop_t() : log_(std::make_shared<recording_log_t>()) {
    cf_log_reset();
    cf_log_set(log_);
  }
  ~daemon_loop_t() { cf_log_reset(); }

  boost::asio::io_context& io() { return io_; }

  // Runs handlers until the predicate holds, the daemon throws an exit status or the
  // (generous) deadline passes; returns whether the predicate held.
  template <typename Predicate>
  bool run_until(Predicate&& predicate, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!predicate()) {
      if (status_ || std::chrono::steady_clock::now() >= until) return predicate();
      try {
        io_.restart();
        io_.run_one_for(std::chrono::milliseconds(5));
      } catch (qv::ErrorCode code) {
        status_ = static_cast<int>(code);
      }
    }
    return true;
  }
  // Runs until the descriptor has bytes to read (or its peer closed).
  bool run_until_readable(int fd) {
    return run_until([fd] {
      pollfd entry{fd, POLLIN, 0};
      return ::poll(&entry, 1, 0) > 0;
    });
  }
  // Runs until the daemon throws its exit status; the status, or nothing after the deadline.
  std::optional<int> run_until_exit(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    run_until([this] { return status_.has_value(); }, deadline);
    return status_;
  }
  std::optional<int> status() const { return status_; }

  std::vector<std::string> log_lines() { return log_->snapshot(); }
  bool logged(const std::string& line) {
    for (const auto& l : log_->snapshot())
      if (l == line) return true;
    return false;
  }

 private:
  boost::asio::io_context io_;
  std::shared_ptr<recording_log_t> log_;
  std::optional<int> status_;
};
