// Sinks are the end points of log statements: a category name with a threshold shared by
// every sink of that category. A stream builds the text of one statement and emits exactly
// one record when it is destroyed. Any number of threads may log through one sink; the
// threshold is read and written without a lock.
#pragma once

#include <atomic>
#include <cstdarg>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "qvlog/level.h"
#include "qvlog/record.h"
#include "velinor/export.h"

namespace qvlog {

// The threshold shared by every sink of one category; 0 in a sublogger's settings means
// that the logger's threshold applies.
class VELINOR_API category_settings {
 public:
  explicit category_settings(level threshold = 0) : threshold_(threshold) {}
  level get_level() const { return threshold_.load(std::memory_order_relaxed); }
  void set_level(level threshold) { threshold_.store(threshold, std::memory_order_relaxed); }

 private:
  std::atomic<level> threshold_;
};

class stream;

class VELINOR_API sink {
 public:
  sink(const std::string& category, std::shared_ptr<category_settings> settings);
  virtual ~sink();

  const std::string& category() const { return category_; }
  // Not virtual: a sublogger reads its parent's threshold through this.
  void set_level(level threshold) { settings_->set_level(threshold); }
  level get_level() const { return settings_->get_level(); }

  virtual bool is_logged(level lvl) const;
  virtual void push_record(std::unique_ptr<record>&& rec) const = 0;

  // A stream bound to this sink; the level is tested when the stream emits.
  stream log(level lvl) const;
  void log(level lvl, const std::string& text, additional_infos infos = {}) const;
  void log(level lvl, std::string&& text, additional_infos infos = {}) const;
  void logf(level lvl, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  void valogf(level lvl, const char* format, va_list args, additional_infos infos = {}) const;

  // Emits without a level test.
  template <typename Text>
  void push_to_log(level lvl, Text&& text, additional_infos&& infos) const {
    push_record(std::make_unique<record>(std::forward<Text>(text), lvl, category_, std::move(infos)));
  }

 protected:
  const std::shared_ptr<category_settings>& settings() const { return settings_; }

 private:
  std::string category_;
  std::shared_ptr<category_settings> settings_;
};

// The per-category handle that library components log through. Its records go unchanged
// to the parent (the logger), which it keeps alive. Copies share settings and parent.
class VELINOR_API sublogger final : public sink {
 public:
  sublogger(const std::string& category, std::shared_ptr<category_settings> settings, std::shared_ptr<sink> parent);
  ~sublogger() override;

  // Inline and final, so that a filtered statement costs two relaxed loads and compares.
  bool is_logged(level lvl) const override {
    level threshold = get_level();
    if (threshold == 0) threshold = parent_->get_level();
    return lvl >= levels::ftl && lvl <= threshold;
  }
  void push_record(std::unique_ptr<record>&& rec) const override;

 private:
  std::shared_ptr<sink> parent_;
};

// Collects the text of one statement; its destructor emits one record through the sink's
// log (which tests the level again) and swallows every exception.
class VELINOR_API stream {
 public:
  stream(const sink& target, level lvl);
  ~stream();
  stream(const stream&) = delete;
  stream& operator=(const stream&) = delete;

  template <typename T>
  stream& operator<<(const T& value) {
    text_ << value;
    return *this;
  }
  stream& operator<<(const std::wstring& text);
  stream& operator<<(const wchar_t* text);
  stream& operator<<(wchar_t* text) { return *this << static_cast<const wchar_t*>(text); }

 private:
  std::ostringstream text_;
  additional_infos infos_;
  const sink& sink_;
  level level_;
};

}  // namespace qvlog
