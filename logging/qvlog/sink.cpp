/*
 * Tests levels and builds records for sinks: each log, logf and valogf call tests the level before
 * formatting or allocating, then push_record passes the record to the concrete sink, and a
 * sublogger forwards it unchanged to its parent.
 */
#include "qvlog/sink.h"

#include "qvlog/format.h"

namespace qvlog {

namespace {
bool in_range(level lvl, level threshold) {
  return lvl >= levels::ftl && lvl <= threshold;
}
}  // namespace

sink::sink(const std::string& category, std::shared_ptr<category_settings> settings)
    : category_(category), settings_(std::move(settings)) {}

sink::~sink() = default;

// Uses the settings' threshold as stored, with no fallback for 0; sublogger overrides this.
bool sink::is_logged(level lvl) const {
  return in_range(lvl, settings_->get_level());
}

stream sink::log(level lvl) const {
  return stream(*this, lvl);
}

void sink::log(level lvl, const std::string& text, additional_infos infos) const {
  if (!is_logged(lvl)) return;
  push_record(std::make_unique<record>(text, lvl, category_, std::move(infos)));
}

void sink::log(level lvl, std::string&& text, additional_infos infos) const {
  if (!is_logged(lvl)) return;
  push_record(std::make_unique<record>(std::move(text), lvl, category_, std::move(infos)));
}

// Formats only after the level test, and emits through push_to_log so the level is not tested
// twice.
void sink::valogf(level lvl, const char* format, va_list args, additional_infos infos) const {
  if (!is_logged(lvl)) return;
  push_to_log(lvl, runtime::q_format_va(format, args), std::move(infos));
}

void sink::logf(level lvl, const char* format, ...) const {
  if (!is_logged(lvl)) return;
  va_list args;
  va_start(args, format);
  // Catches only to call va_end on the exception path, then rethrows.
  try {
    valogf(lvl, format, args, {});
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
}

sublogger::sublogger(const std::string& category, std::shared_ptr<category_settings> settings,
                     std::shared_ptr<sink> parent)
    : sink(category, std::move(settings)), parent_(std::move(parent)) {}

sublogger::~sublogger() = default;

void sublogger::push_record(std::unique_ptr<record>&& rec) const {
  parent_->push_record(std::move(rec));
}

stream::stream(const sink& target, level lvl) : sink_(target), level_(lvl) {}

stream::~stream() {
  try {
    std::string text = text_.str();
    sink_.log(level_, std::move(text), std::move(infos_));
  } catch (...) {
    // A log statement never fails its caller; the record is lost.
  }
}

// Wide text is converted to UTF-8 before it joins the narrow buffer.
stream& stream::operator<<(const std::wstring& text) {
  text_ << to_utf8(text);
  return *this;
}

stream& stream::operator<<(const wchar_t* text) {
  text_ << to_utf8(text);
  return *this;
}

}  // namespace qvlog
