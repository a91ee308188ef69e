// Shared by the pool and timer tests: a capturing log category and small helpers to
// read its lines and to hold a task until the test lets it go.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "capture/capturing_sink.h"
#include "wait_for.h"

namespace pool_test {

class with_log : public ::testing::Test {
 protected:
  // Lines of `file` with their source prefix removed, in the order they were logged.
  std::vector<std::string> lines_of(const std::string& file) const {
    std::vector<std::string> lines;
    for (const auto& text : cap_->texts()) {
      if (text.rfind(file + "(", 0) == 0) lines.push_back(testing_support::strip_source_prefix(text));
    }
    return lines;
  }
  std::size_t count_of(const std::string& file, const std::string& line) const {
    const auto lines = lines_of(file);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  bool logged(const std::string& file, const std::string& line) const { return count_of(file, line) > 0; }
  qvlog::level level_of(const std::string& line) const {
    for (const auto& r : cap_->records()) {
      if (testing_support::strip_source_prefix(r.text) == line) return r.level;
    }
    return -1;
  }

  std::shared_ptr<testing_support::capturing_sink> cap_ = testing_support::capturing_sink::create();
  qvlog::sublogger log_ = cap_->sublogger("velinor");
};

// Blocks the tasks that wait on it until open() is called.
class gate {
 public:
  gate() = default;
  gate(const gate&) = delete;
  gate& operator=(const gate&) = delete;
  // A failed assertion must not leave a pool thread blocked forever.
  ~gate() {
    if (!is_open_) open();
  }
  void wait() const { opened_.wait(); }
  void open() {
    is_open_ = true;
    promise_.set_value();
  }

 private:
  bool is_open_ = false;
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};

}  // namespace pool_test
