// printf-style formatting into std::string that never throws for a faulty format or a
// lack of memory (the text then says what went wrong), and UTF-8 / wide conversions.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "velinor/export.h"

namespace qvlog::runtime {

VELINOR_API void q_format_va(std::string& out, const char* format, va_list args);
VELINOR_API void q_format(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
VELINOR_API std::string q_format_va(const char* format, va_list args);
VELINOR_API std::string q_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qvlog::runtime

// Each wchar_t element is one UTF-16 code unit. Malformed input throws std::range_error
// ("wstring_convert::to_bytes" / "wstring_convert::from_bytes").
VELINOR_API std::string to_utf8(const std::wstring& text);
VELINOR_API std::string to_utf8(const wchar_t* text);
VELINOR_API std::wstring to_ws(const std::string& text);
VELINOR_API std::wstring to_ws(const char* text);

// Seconds that local time is ahead of UTC now (daylight saving included).
VELINOR_API std::int64_t tz_offset();
