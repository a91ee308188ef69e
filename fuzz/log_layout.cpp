// The layout patterns of qvlog ("%d{%Y-%m-%d %H:%M:%S.%f{3}} [%p] %m", read from the
// settings and the daemon's configuration) and the date sub-patterns inside "%d{...}".
// Properties: compiling a pattern either gives a formatter or throws std::runtime_error
// (std::invalid_argument for an unknown printer kind), never anything else; a compiled
// pattern formats deterministically (two formatters of one pattern, two calls of one
// formatter, give the same line) and keeps the message it was given.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "fuzz_check.h"
#include "qvlog/datetime_printer.h"
#include "qvlog/formatter.h"
#include "qvlog/record.h"

namespace {

std::unique_ptr<qvlog::record> make_record(std::int64_t seconds, std::int64_t nanos) {
  auto rec = std::make_unique<qvlog::record>("message text", 6, "category", qvlog::additional_infos{});
  rec->set_timestamp(qvlog::time_point(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
  return rec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool zone = [] {
    setenv("TZ", "XST-3", 1);
    tzset();
    return true;
  }();
  (void)zone;
  // A text in braces is a date sub-pattern (as inside "%d{...}"), anything else a layout.
  const std::string input(reinterpret_cast<const char*>(data), size);
  const bool date_only = size >= 2 && input.front() == '{' && input.back() == '}';
  const std::string pattern = date_only ? input.substr(1, size - 2) : input;
  // A wall time from 1970 to 2100 chosen by the input: the clock is not outside input.
  const auto stamp = static_cast<std::int64_t>(std::hash<std::string>()(input) >> 1);
  const std::int64_t seconds = stamp % 4102444800LL;
  const std::int64_t nanos = stamp % 1000000000LL;
  const auto rec = make_record(seconds, nanos);

  if (date_only) {
    try {
      qvlog::datetime_printer first(pattern);
      qvlog::datetime_printer second(pattern);
      std::string a;
      std::string b;
      first.append(a, *rec);
      second.append(b, *rec);
      FUZZ_CHECK(a == b, "a date pattern formats deterministically");
      (void)first.string_length(*rec);
    } catch (const std::runtime_error&) {
    }
    return 0;
  }

  std::unique_ptr<qvlog::formatter> first;
  try {
    first = std::make_unique<qvlog::formatter>(pattern);
  } catch (const std::runtime_error&) {
    return 0;
  } catch (const std::invalid_argument&) {
    return 0;
  }
  const qvlog::formatter second(pattern);
  const std::string line = first->format(*rec);
  FUZZ_CHECK(first->format(*rec) == line, "one formatter formats deterministically");
  FUZZ_CHECK(second.format(*rec) == line, "two formatters of one pattern agree");
  FUZZ_CHECK(first->pattern() == pattern, "the formatter keeps its pattern");
  if (pattern.find("%m") != std::string::npos && pattern.find('%') == pattern.find("%m"))
    FUZZ_CHECK(line.find("message text") != std::string::npos, "a pattern opening with %m shows the message");
  (void)first->string_length(*rec);
  return 0;
}
