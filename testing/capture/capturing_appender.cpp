/*
 * Keeps each delivered record in a mutex-guarded list together with the line its formatter
 * produced, and counts flushes. Every reader takes the same mutex and returns a copy, so a test
 * can read while the logger delivers on other threads. capturing_logger::create builds a logger,
 * sets its threshold and attaches one such appender, returning both to the caller.
 */
#include "capture/capturing_appender.h"

#include "wait_for.h"

namespace testing_support {

std::shared_ptr<capturing_appender> capturing_appender::create(const std::string& pattern) {
  return std::make_shared<capturing_appender>(pattern);
}

capturing_appender::capturing_appender(const std::string& pattern) : qvlog::appender("capture") {
  set_format(pattern);
}

void capturing_appender::make_append(const qvlog::record& rec) {
  // Formats before taking the lock, so formatting never holds up readers; only the append itself
  // is guarded.
  std::string line = get_formatter()->format(rec);
  std::lock_guard lock(mutex_);
  lines_.push_back({{rec.get_level(), rec.category(), rec.message(), rec.thread_id()}, std::move(line)});
}

void capturing_appender::flush() {
  std::lock_guard lock(mutex_);
  ++flushes_;
}

bool capturing_appender::open() {
  return true;
}

void capturing_appender::close() {}

// Returns a copy, so the caller's vector does not change as more records arrive.
std::vector<captured_line> capturing_appender::captured() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<captured_record> capturing_appender::records() const {
  std::lock_guard lock(mutex_);
  std::vector<captured_record> out;
  for (const auto& l : lines_)
    out.push_back(l.record);
  return out;
}

std::vector<std::string> capturing_appender::lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& l : lines_)
    out.push_back(l.line);
  return out;
}

std::vector<std::string> capturing_appender::texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& l : lines_)
    out.push_back(l.record.text);
  return out;
}

// Searches the record texts, not the formatted lines, so the pattern does not affect the match.
bool capturing_appender::contains(const std::string& part) const {
  std::lock_guard lock(mutex_);
  for (const auto& l : lines_) {
    if (l.record.text.find(part) != std::string::npos) return true;
  }
  return false;
}

std::size_t capturing_appender::size() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::size_t capturing_appender::flushes() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

// Also resets the flush count, so later checks see only what followed.
void capturing_appender::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
  flushes_ = 0;
}

bool capturing_appender::wait_for_count(std::size_t count, std::chrono::milliseconds deadline) const {
  // Passes a predicate that rereads size() under the mutex on each check, so lines delivered on
  // other threads are seen.
  return wait_for([&] { return size() >= count; }, deadline);
}

capturing_logger capturing_logger::create(qvlog::level threshold, const std::string& pattern) {
  capturing_logger result{qvlog::logger::create(), capturing_appender::create(pattern)};
  result.logger->set_level(threshold);
  // The result keeps its own pointer to the appender, so the test reads it through result.appender
  // after the logger holds it too.
  result.logger->add_appender(result.appender);
  return result;
}

}  // namespace testing_support
