/*
 * Writes a record's time stamp as local date and time. The constructor either keeps the fixed
 * default layout, when the sub-pattern is empty, or has parse compile the sub-pattern into an
 * ordered list of part printers, with runs of plain text merged into literal parts. For each line,
 * append splits the stamp into whole seconds and a nanosecond fraction and converts the seconds to
 * a broken-down local time once. It then either writes the fixed layout itself or lets every part
 * append its field from that shared time and fraction. string_length adds up the parts' fixed
 * widths so a line can be sized in advance.
 */
#include "qvlog/datetime_printer.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qvlog {

namespace {

using detail::append_decimal;

// Constant arrays, never destroyed: a line written during exit (from a static object's
// destructor) still finds them.
using name_list = std::array<std::string_view, 12>;
// Every list holds twelve slots. The weekday lists fill only seven, and their last five slots stay
// empty views, which append_name never reaches because callers pass a count of 7.
constexpr name_list weakdays = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr name_list weakdays_short = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr name_list mounthes = {"January", "February", "March",     "April",   "May",      "June",
                                "July",    "August",   "September", "October", "November", "December"};
constexpr name_list mounthes_short = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The name at `index` among the first `count` names.
void append_name(std::string& out, const name_list& names, std::size_t count, int index) {
  // An index outside 0 to count-1 appends nothing, so a broken time can't read past the names.
  // Index 0 gives "Sun" or "Sunday".
  if (index >= 0 && static_cast<std::size_t>(index) < count) out += names[static_cast<std::size_t>(index)];
}

// Two-digit fields; values outside 0 to 99 never come from a broken-down time.
void append2(std::string& out, int value) {
  // A negative value is written as 00, and a larger one keeps only its last two digits, so the
  // field is exactly two characters: 7 gives "07", 123 gives "23".
  append_decimal(out, static_cast<std::uint64_t>(value < 0 ? 0 : value) % 100, 2);
}

void append_year(std::string& out, const tm& local) {
  // tm_year counts from 1900, so 0 becomes 1900.
  const long long year = static_cast<long long>(local.tm_year) + 1900;
  // A negative year is written by its magnitude, and only the last four digits are kept, so the
  // field is always four characters: 12345 gives "2345".
  append_decimal(out, static_cast<std::uint64_t>(year < 0 ? -year : year) % 10000, 4);
}

constexpr std::int64_t nanos_per_second = 1'000'000'000;

}  // namespace

datetime_printer::datetime_part_printer::~datetime_part_printer() = default;

void datetime_printer::weakday_short_printer::append(std::string& out, const tm& local,
                                                     const std::chrono::nanoseconds&) {
  // tm_wday counts from Sunday, which matches the list's order.
  append_name(out, weakdays_short, 7, local.tm_wday);
}
std::size_t datetime_printer::weakday_short_printer::string_length(const record&) const {
  // Fixed width of the short names, used only to reserve space.
  return 3;
}

void datetime_printer::weakday_printer::append(std::string& out, const tm& local, const std::chrono::nanoseconds&) {
  append_name(out, weakdays, 7, local.tm_wday);
}
std::size_t datetime_printer::weakday_printer::string_length(const record&) const {
  // Nine is the longest full weekday name ("Wednesday"), so this is an upper bound rather than the
  // exact length.
  return 9;
}

void datetime_printer::mounth_short_printer::append(std::string& out, const tm& local,
                                                    const std::chrono::nanoseconds&) {
  append_name(out, mounthes_short, 12, local.tm_mon);
}
std::size_t datetime_printer::mounth_short_printer::string_length(const record&) const {
  return 3;
}

void datetime_printer::mounth_printer::append(std::string& out, const tm& local, const std::chrono::nanoseconds&) {
  append_name(out, mounthes, 12, local.tm_mon);
}
std::size_t datetime_printer::mounth_printer::string_length(const record&) const {
  // "September", with nine letters, is the longest month name.
  return 9;
}

void datetime_printer::mounth_decimal_printer::append(std::string& out, const tm& local,
                                                      const std::chrono::nanoseconds&) {
  // tm_mon runs 0 to 11, so one is added to print months as 01 to 12.
  append2(out, local.tm_mon + 1);
}
std::size_t datetime_printer::mounth_decimal_printer::string_length(const record&) const {
  return 2;
}

void datetime_printer::day_of_mounth_printer::append(std::string& out, const tm& local,
                                                     const std::chrono::nanoseconds&) {
  append2(out, local.tm_mday);
}
std::size_t datetime_printer::day_of_mounth_printer::string_length(const record&) const {
  return 2;
}

void datetime_printer::year_printer::append(std::string& out, const tm& local, const std::chrono::nanoseconds&) {
  append_year(out, local);
}
std::size_t datetime_printer::year_printer::string_length(const record&) const {
  return 4;
}

void datetime_printer::hour_24_printer::append(std::string& out, const tm& local, const std::chrono::nanoseconds&) {
  append2(out, local.tm_hour);
}
std::size_t datetime_printer::hour_24_printer::string_length(const record&) const {
  return 2;
}

void datetime_printer::minutes_printer::append(std::string& out, const tm& local, const std::chrono::nanoseconds&) {
  append2(out, local.tm_min);
}
std::size_t datetime_printer::minutes_printer::string_length(const record&) const {
  return 2;
}

void datetime_printer::seconds_printer::append(std::string& out, const tm& local, const std::chrono::nanoseconds&) {
  append2(out, local.tm_sec);
}
std::size_t datetime_printer::seconds_printer::string_length(const record&) const {
  return 2;
}

datetime_printer::microseconds_printer::microseconds_printer(std::uint8_t precision)
    : precision_(precision), divisor_(1) {
  for (int i = precision; i < 6; ++i)
    divisor_ *= 10;
}

void datetime_printer::microseconds_printer::append(std::string& out, const tm&,
                                                    const std::chrono::nanoseconds& fraction) {
  // The nanosecond fraction is divided by divisor_ times 1000, which drops the lower digits rather
  // than rounding. At precision 3, 123456789 ns divided by 1,000,000 gives "123"; at precision 6
  // it gives "123456". Zero-fill keeps leading zeros, so 5,000,000 ns at precision 3 prints "005".
  append_decimal(out, static_cast<std::uint64_t>(fraction.count()) / (divisor_ * 1000), precision_);
}
std::size_t datetime_printer::microseconds_printer::string_length(const record&) const {
  return precision_;
}

void datetime_printer::literal_printer::append(std::string& out, const tm&, const std::chrono::nanoseconds&) {
  out += text_;
}
std::size_t datetime_printer::literal_printer::string_length(const record&) const {
  return text_.size();
}

// With the default layout, parts_ stays empty and is never consulted.
datetime_printer::datetime_printer(const std::string& sub_pattern) : default_layout_(sub_pattern.empty()) {
  if (!default_layout_) parse(sub_pattern);
}

datetime_printer::~datetime_printer() = default;

// Plain characters collect in `literal`, which is flushed as one literal part just before each
// field part and once at the end, so the parts keep the sub-pattern's order. A second call appends
// to parts_ rather than replacing them.
void datetime_printer::parse(const std::string& sub_pattern) {
  std::string literal;
  const auto add_part = [&](std::unique_ptr<datetime_part_printer> part) {
    if (!literal.empty()) {
      parts_.push_back(std::make_unique<literal_printer>(std::move(literal)));
      // After the move the string's contents are unspecified, so clear() makes the next run start
      // empty.
      literal.clear();
    }
    parts_.push_back(std::move(part));
  };
  std::size_t pos = 0;
  while (pos < sub_pattern.size()) {
    const char ch = sub_pattern[pos++];
    if (ch != '%') {
      literal += ch;
      continue;
    }
    // A lone '%' at the end has no specifier, and the message reports position -1.
    if (pos >= sub_pattern.size()) {
      throw std::runtime_error("unterminated format specifier in '" + sub_pattern + "' at -1");
    }
    const char specifier = sub_pattern[pos++];
    const bool ends_here = pos >= sub_pattern.size();
    const bool has_argument = !ends_here && sub_pattern[pos] == '{';
    bool closed = false;
    // The brace argument is read for every specifier, so text such as "{x}" after %Y is consumed
    // and ignored; only %f uses it. pos then stands past the closing brace, or at the end when the
    // brace is missing.
    const std::string argument = detail::read_brace_argument(sub_pattern, pos, closed);
    const bool at_end = ends_here || (has_argument && !closed);
    switch (specifier) {
      case '%':
        // "%%" becomes one '%' in the current literal run, which merges it with the text around
        // it.
        literal += '%';
        break;
      case 'a':
        add_part(std::make_unique<weakday_short_printer>());
        break;
      case 'A':
        add_part(std::make_unique<weakday_printer>());
        break;
      case 'b':
        add_part(std::make_unique<mounth_short_printer>());
        break;
      case 'B':
        add_part(std::make_unique<mounth_printer>());
        break;
      case 'm':
        add_part(std::make_unique<mounth_decimal_printer>());
        break;
      case 'd':
        add_part(std::make_unique<day_of_mounth_printer>());
        break;
      case 'Y':
        add_part(std::make_unique<year_printer>());
        break;
      case 'H':
        add_part(std::make_unique<hour_24_printer>());
        break;
      case 'M':
        add_part(std::make_unique<minutes_printer>());
        break;
      case 'S':
        add_part(std::make_unique<seconds_printer>());
        break;
      case 'f': {
        std::uint8_t precision = 3;
        if (!argument.empty()) {
          // Only a single digit from 1 to 6 is accepted: "%f{7}" and "%f{12}" throw, while "%f{}"
          // gives an empty argument and keeps the default of 3.
          if (argument.size() != 1 || argument[0] < '1' || argument[0] > '6') {
            throw std::runtime_error("bad precision value");
          }
          precision = static_cast<std::uint8_t>(argument[0] - '0');
        }
        add_part(std::make_unique<microseconds_printer>(precision));
        break;
      }
      default:
        // The position is the index just past the specifier and any argument, or -1 when the input
        // ended there: "%q" at the end of "%H%q" reports -1.
        throw std::runtime_error("unknown format specifier '" + std::string(1, specifier) + "' in '" + sub_pattern +
                                 "' at " + (at_end ? std::string("-1") : std::to_string(pos)));
    }
  }
  // Text after the last field becomes the final part.
  if (!literal.empty()) parts_.push_back(std::make_unique<literal_printer>(std::move(literal)));
}

void datetime_printer::append(std::string& out, const record& rec) {
  // The count is taken as nanoseconds since the epoch.
  const std::int64_t stamp = rec.timestamp().time_since_epoch().count();
  // Floor division keeps the fraction in 0..999,999,999 for stamps before the epoch too.
  std::int64_t seconds = stamp / nanos_per_second;
  std::int64_t fraction = stamp % nanos_per_second;
  // For a stamp of -1 ns, truncating division gives 0 s and -1 ns; the correction turns that into
  // -1 s and 999,999,999 ns.
  if (fraction < 0) {
    fraction += nanos_per_second;
    --seconds;
  }
  const time_t whole = static_cast<time_t>(seconds);
  tm local;
  // When conversion fails, every field is zero, so the default layout prints "1900-01-00 00:00:00"
  // and the milliseconds, and name parts print index 0.
  if (localtime_r(&whole, &local) == nullptr) std::memset(&local, 0, sizeof local);
  if (default_layout_) {
    // 23 characters: a 4-digit year, five 2-digit fields, six separators and three millisecond
    // digits.
    out.reserve(out.size() + 23);
    append_year(out, local);
    out += '-';
    append2(out, local.tm_mon + 1);
    out += '-';
    append2(out, local.tm_mday);
    out += ' ';
    append2(out, local.tm_hour);
    out += ':';
    append2(out, local.tm_min);
    out += ':';
    append2(out, local.tm_sec);
    out += '.';
    // The fraction is cut to milliseconds, not rounded: 999,999,999 ns prints "999".
    append_decimal(out, static_cast<std::uint64_t>(fraction / 1'000'000), 3);
    return;
  }
  // The fraction is 0 to 999,999,999 here, so part printers never see a negative count.
  const std::chrono::nanoseconds part(fraction);
  for (const auto& printer : parts_)
    printer->append(out, local, part);
}

std::size_t datetime_printer::string_length(const record& rec) const {
  // This matches the 23 characters that the fixed layout writes.
  if (default_layout_) return 23;
  std::size_t total = 0;
  for (const auto& printer : parts_)
    total += printer->string_length(rec);
  return total;
}

}  // namespace qvlog
