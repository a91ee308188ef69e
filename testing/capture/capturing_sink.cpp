/*
 * Keeps a copy of each record pushed into the sink (level, category, text and thread id) in a
 * mutex-guarded vector, and hands that copy to an optional hook. Subloggers are built with their
 * own settings and a shared pointer to this sink, which is why construction goes through create().
 * The readers copy or filter the vector under the same mutex.
 */
#include "capture/capturing_sink.h"

#include <regex>

namespace testing_support {

capturing_sink::capturing_sink(qvlog::level threshold)
    : qvlog::sink("", std::make_shared<qvlog::category_settings>(threshold)) {}

std::shared_ptr<capturing_sink> capturing_sink::create(qvlog::level threshold) {
  // Uses new, not make_shared, because make_shared cannot reach the private constructor.
  return std::shared_ptr<capturing_sink>(new capturing_sink(threshold));
}

qvlog::sublogger capturing_sink::sublogger(const std::string& category, qvlog::level threshold) {
  // shared_from_this works only because create() placed the sink in a shared_ptr.
  return qvlog::sublogger(category, std::make_shared<qvlog::category_settings>(threshold), shared_from_this());
}

void capturing_sink::push_record(std::unique_ptr<qvlog::record>&& rec) const {
  captured_record kept{rec->get_level(), rec->category(), rec->message(), rec->thread_id()};
  std::shared_ptr<const hook> on_record;
  {
    std::lock_guard lock(mutex_);
    records_.push_back(kept);
    // The hook is copied under the lock and called after it is released. A hook that reads the
    // sink or calls set_hook would otherwise deadlock on the non-recursive mutex, and a replaced
    // hook stays alive until its running call ends.
    on_record = hook_;
  }
  if (on_record && *on_record) (*on_record)(kept);
}

void capturing_sink::set_hook(hook on_record) {
  auto replacement = std::make_shared<const hook>(std::move(on_record));
  std::lock_guard lock(mutex_);
  hook_ = std::move(replacement);
}

std::vector<captured_record> capturing_sink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> capturing_sink::texts() const {
  // Returns every record whose level is at most 1000.
  return texts_up_to(1000);
}

std::vector<std::string> capturing_sink::texts_up_to(qvlog::level lvl) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  for (const auto& r : records_) {
    if (r.level <= lvl) texts.push_back(r.text);
  }
  return texts;
}

bool capturing_sink::contains(const std::string& part) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_) {
    if (r.text.find(part) != std::string::npos) return true;
  }
  return false;
}

std::size_t capturing_sink::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

void capturing_sink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

std::string strip_source_prefix(const std::string& text) {
  static const std::regex prefix(R"(^[A-Za-z0-9_.\-]+\(\d+\) )");
  // Example: "cache.cpp(12) started" becomes "started". A text that does not start with such a
  // prefix comes back unchanged.
  return std::regex_replace(text, prefix, "", std::regex_constants::format_first_only);
}

}  // namespace testing_support
