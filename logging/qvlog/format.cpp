/*
 * Formats printf-style text into a std::string in up to two passes, converts between UTF-8 and
 * wide text, and computes the local time zone offset. q_format_va with an output string does all
 * the formatting; the other three overloads only start the argument list or own the result string.
 */
#include "qvlog/format.h"

#include <codecvt>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <locale>
#include <new>

namespace qvlog::runtime {

namespace {

constexpr std::size_t first_pass_size = 2048;
constexpr std::size_t max_quoted_format = 1024 * 1024;

std::string format_suffix(const char* format) {
  // The quoted format is capped at max_quoted_format bytes, which keeps the error text bounded.
  const std::size_t length = ::strnlen(format, max_quoted_format);
  std::string suffix = ", format=\"";
  suffix.append(format, length);
  suffix += '"';
  return suffix;
}

}  // namespace

void q_format_va(std::string& out, const char* format, va_list args) {
  try {
    va_list second;
    // The first vsnprintf consumes args, so a copy is taken now for a possible second pass.
    va_copy(second, args);
    char buffer[first_pass_size];
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    bool failed = n < 0;
    // n is the full length without the terminator. A 3000-character result (n = 3000) doesn't fit
    // the 2048-byte buffer, so it goes to the second pass.
    if (!failed && static_cast<std::size_t>(n) < first_pass_size) {
      out.assign(buffer, static_cast<std::size_t>(n));
    } else if (!failed) {
      try {
        // The extra byte holds vsnprintf's terminator, which the later resize to m drops, leaving
        // 3000 characters.
        out.resize(static_cast<std::size_t>(n) + 1);
      } catch (...) {
        // The copy is released before the allocation failure reaches the outer handler.
        va_end(second);
        throw;
      }
      const int m = std::vsnprintf(out.data(), out.size(), format, second);
      if (m < 0) {
        failed = true;
      } else {
        out.resize(static_cast<std::size_t>(m));
      }
    }
    va_end(second);
    if (failed) {
      // The error text replaces whatever partial output `out` held.
      out = "vsnprintf error: sz < 0" + format_suffix(format);
    }
  } catch (const std::bad_alloc&) {
    try {
      out = "q_runtime::format: no enough memory to format message" + format_suffix(format);
    } catch (const std::bad_alloc&) {
      // If even the error text can't be allocated, a single '?' is left.
      out.assign(1, '?');
    }
  }
}

void q_format(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  q_format_va(out, format, args);
  va_end(args);
}

std::string q_format_va(const char* format, va_list args) {
  std::string out;
  q_format_va(out, format, args);
  return out;
}

std::string q_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out;
  q_format_va(out, format, args);
  va_end(args);
  return out;
}

}  // namespace qvlog::runtime

// The standard converter is deprecated but is the conversion this library promises.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {
using utf16_converter = std::wstring_convert<std::codecvt_utf8_utf16<wchar_t, 0x10FFFF>, wchar_t>;
}

std::string to_utf8(const std::wstring& text) {
  // Empty input returns at once, without building a converter.
  if (text.empty()) return {};
  utf16_converter converter;
  return converter.to_bytes(text);
}

std::string to_utf8(const wchar_t* text) {
  return to_utf8(std::wstring(text));
}

std::wstring to_ws(const std::string& text) {
  if (text.empty()) return {};
  utf16_converter converter;
  return converter.from_bytes(text);
}

std::wstring to_ws(const char* text) {
  return to_ws(std::string(text));
}

#pragma GCC diagnostic pop

namespace {

std::int64_t julian_seconds(const std::tm& t) {
  const std::int64_t y = t.tm_year + 1900;
  const std::int64_t m = t.tm_mon + 1;
  const std::int64_t d = t.tm_mday;
  // This is the Julian day number of the broken-down date, so days keep counting across month and
  // year ends.
  const std::int64_t jdn = 1461 * (y + 4800 + (m - 14) / 12) / 4 + 367 * (m - 2 - 12 * ((m - 14) / 12)) / 12 -
                           3 * ((y + 4900 + (m - 14) / 12) / 100) / 4 + d - 32075;
  return jdn * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

}  // namespace

std::int64_t tz_offset() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  std::tm utc{};
  ::localtime_r(&now, &local);
  ::gmtime_r(&now, &utc);
  // Both conversions describe the same instant, and continuous seconds handle a change of date:
  // local 01:00 against UTC 23:00 of the previous day gives 7200.
  return julian_seconds(local) - julian_seconds(utc);
}
