#include "qvlog/formatter.h"

#include <climits>
#include <stdexcept>
#include <string_view>

#include "qvlog/datetime_printer.h"

namespace qvlog {

namespace detail {

void append_decimal(std::string& out, std::uint64_t value, std::size_t digits) {
  // Digits are counted first so the text can be written right to left in place: value 7 with 2
  // digits gives "07", 123 with 2 gives "123", and 0 gives "0".
  std::size_t count = 1;
  for (std::uint64_t rest = value / 10; rest != 0; rest /= 10)
    ++count;
  if (count < digits) count = digits;
  const std::size_t start = out.size();
  out.resize(start + count);
  for (std::size_t i = start + count; i > start; --i) {
    out[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

std::string read_brace_argument(const std::string& pattern, std::size_t& pos, bool& closed) {
  closed = false;
  // Without a '{' at pos there is no argument: pos is left unchanged and the result is empty.
  if (pos >= pattern.size() || pattern[pos] != '{') return {};
  const std::size_t begin = ++pos;
  // Nested braces are counted, so "{a{b}c}" yields "a{b}c" and pos ends just past the last '}'.
  int depth = 1;
  for (; pos < pattern.size(); ++pos) {
    if (pattern[pos] == '{') {
      ++depth;
    } else if (pattern[pos] == '}' && --depth == 0) {
      closed = true;
      return pattern.substr(begin, pos++ - begin);
    }
  }
  // Without a closing brace, the rest of the pattern is the argument and pos stays at the end.
  return pattern.substr(begin);
}

}  // namespace detail

record_printer::~record_printer() = default;

void literal_printer::append(std::string& out, const record&) {
  out += text_;
}
std::size_t literal_printer::string_length(const record&) const {
  return text_.size();
}

namespace {

bool is_control(char c) {
  // The test runs on the byte value, so bytes from 0x80 up, such as UTF-8 sequences, pass through
  // unescaped even where char is signed.
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

// The text with its control bytes written escaped: \n, \r, \t, and \x1b style for the
// others. A message holds text from outside (URLs, names, reply bodies): none of it
// may end the line or start one that looks like the library's own.
void append_escaped(std::string& out, const std::string& text) {
  static constexpr char hex[] = "0123456789abcdef";
  // done marks the start of the text not yet copied, so each run between control bytes is appended
  // whole.
  std::size_t done = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!is_control(c)) continue;
    out.append(text, done, i - done);
    done = i + 1;
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        // The byte 0x1b becomes the four characters \x1b.
        const char escaped[] = {'\\', 'x', hex[byte >> 4], hex[byte & 0xf]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(text, done, text.size() - done);
}

}  // namespace

void message_printer::append(std::string& out, const record& rec) {
  append_escaped(out, rec.message());
}
std::size_t message_printer::string_length(const record& rec) const {
  // This is the unescaped size; escaping makes the written text longer, so it is a lower bound.
  return rec.message().size();
}

namespace {
// A constant, never destroyed: a line written during exit still finds it.
constexpr std::string_view root_name = "root";
}  // namespace

void category_printer::append(std::string& out, const record& rec) {
  out += rec.category().empty() ? root_name : std::string_view(rec.category());
}
std::size_t category_printer::string_length(const record& rec) const {
  return rec.category().empty() ? root_name.size() : rec.category().size();
}

void level_printer::append(std::string& out, const record& rec) {
  static constexpr const char* names[] = {"FTL",  "ERR",  "WRN", "NTC",  "INF",  "TRC", "TRC1",
                                          "TRC2", "TRC3", "DBG", "DBG1", "DBG2", "DBG3"};
  const level lvl = rec.get_level();
  // The index is the level's distance from levels::ftl within the 13 names; any level outside ftl
  // to dbg3 prints "UNK".
  out += (lvl >= levels::ftl && lvl <= levels::dbg3) ? names[lvl - levels::ftl] : "UNK";
}
std::size_t level_printer::string_length(const record&) const {
  // Four characters is the longest name, such as "TRC1".
  return 4;
}

void thread_printer::append(std::string& out, const record& rec) {
  detail::append_decimal(out, static_cast<std::uint64_t>(rec.thread_id()));
}
std::size_t thread_printer::string_length(const record&) const {
  // Nineteen columns is an estimate for the thread id's decimal digits.
  return 19;
}

format_modifier_printer::format_modifier_printer(std::shared_ptr<record_printer> inner, std::uint64_t width,
                                                 bool left_justify)
    : inner_(std::move(inner)), width_(width), left_justify_(left_justify) {}

void format_modifier_printer::append(std::string& out, const record& rec) {
  std::string piece;
  // The inner text is built separately so that its length is known before padding.
  inner_->append(piece, rec);
  if (width_ <= piece.size()) {
    out += piece;
    return;
  }
  out.reserve(out.size() + width_);
  // With width 5 and piece "42", fill is 3: "   42" right-justified, "42   " left-justified.
  const std::size_t fill = width_ - piece.size();
  if (left_justify_) {
    out += piece;
    out.append(fill, ' ');
  } else {
    out.append(fill, ' ');
    out += piece;
  }
}

std::size_t format_modifier_printer::string_length(const record& rec) const {
  const std::size_t inner = inner_->string_length(rec);
  // The result is never less than the width, nor less than the inner estimate.
  return width_ > inner ? width_ : inner;
}

std::shared_ptr<record_printer> create_printer_def(record_parameter kind, const std::string& argument) {
  switch (kind) {
    case record_parameter::message:
      return std::make_shared<message_printer>();
    case record_parameter::category:
      return std::make_shared<category_printer>();
    case record_parameter::datetime:
      // Only the date printer uses the brace argument; the other kinds ignore it.
      return std::make_shared<datetime_printer>(argument);
    case record_parameter::level:
      return std::make_shared<level_printer>();
    case record_parameter::thread:
      return std::make_shared<thread_printer>();
  }
  throw std::invalid_argument("invalid printer type");
}

class formatter::impl {
 public:
  explicit impl(const std::string& pattern) : pattern_(pattern) {}

  void parse(const std::string& pattern, const printer_factory& factory);

  std::string pattern_;
  std::vector<std::shared_ptr<record_printer>> printers_;
};

namespace {

// A width as signed int stream extraction reads it: an optional minus sign and decimal
// digits within the range of int. False when that extraction would fail, and for a width
// beyond max_field_width columns: a pattern from a configuration may not make every line
// commit gigabytes of padding.
bool read_width(const std::string& pattern, std::size_t& pos, long long& width) {
  bool negative = false;
  // The caller only calls this with pos inside the pattern, at a '-' or a digit.
  if (pattern[pos] == '-') {
    negative = true;
    ++pos;
  }
  if (pos >= pattern.size() || pattern[pos] < '0' || pattern[pos] > '9') return false;
  long long value = 0;
  bool overflow = false;
  for (; pos < pattern.size() && pattern[pos] >= '0' && pattern[pos] <= '9'; ++pos) {
    if (!overflow) {
      value = value * 10 + (pattern[pos] - '0');
      // Accumulation stops once value passes INT_MAX + 1, so long long can't overflow. INT_MAX + 1
      // itself is kept so that "-2147483648" still passes the int check before the width limit
      // rejects it.
      if (value > static_cast<long long>(INT_MAX) + 1) overflow = true;
    }
  }
  if (negative) value = -value;
  if (overflow || value > INT_MAX || value < INT_MIN) return false;
  // "%5000m" and "%-5000m" are rejected here.
  if (value > max_field_width || value < -max_field_width) return false;
  width = value;
  return true;
}

}  // namespace

void formatter::impl::parse(const std::string& pattern, const printer_factory& factory) {
  std::string literal;
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    const char ch = pattern[pos++];
    if (ch != '%') {
      literal += ch;
      continue;
    }
    long long width = 0;
    bool width_ok = true;
    if (pos < pattern.size() && (pattern[pos] == '-' || (pattern[pos] >= '0' && pattern[pos] <= '9'))) {
      width_ok = read_width(pattern, pos, width);
    }
    // A bad width and a '%' at the very end of the pattern both throw this message.
    if (!width_ok || pos >= pattern.size()) {
      // The stream that reads the pattern has failed here, so its position reads -1.
      throw std::runtime_error("unterminated conversion specifier in '" + pattern + "' at index -1");
    }
    const char conversion = pattern[pos++];
    const bool ends_here = pos >= pattern.size();
    const bool has_argument = !ends_here && pattern[pos] == '{';
    bool closed = false;
    const std::string argument = detail::read_brace_argument(pattern, pos, closed);
    // Where the reading stream stands now: it has failed (-1) when it met the end while
    // looking for an argument or for the argument's closing brace.
    const bool at_end = ends_here || (has_argument && !closed);

    record_parameter kind;
    switch (conversion) {
      case '%':
        literal += '%';
        // "%%" adds one '%' to the literal, and any width before it, as in "%5%", is dropped.
        continue;
      case 'm':
        kind = record_parameter::message;
        break;
      case 'c':
        kind = record_parameter::category;
        break;
      case 'd':
        kind = record_parameter::datetime;
        break;
      case 'p':
        kind = record_parameter::level;
        break;
      case 't':
        kind = record_parameter::thread;
        break;
      default:
        throw std::runtime_error("unknown conversion specifier '" + std::string(1, conversion) + "' in '" + pattern +
                                 "' at index " + (at_end ? std::string("-1") : std::to_string(pos)));
    }
    // A null printer drops the conversion. The pending literal stays open, so the text on both
    // sides joins into one literal printer.
    auto printer = factory(kind, argument);
    if (!printer) continue;
    if (!literal.empty()) {
      printers_.push_back(std::make_shared<literal_printer>(std::move(literal)));
      literal.clear();
    }
    // A negative width means left-justify: "%-5t" pads on the right, "%5t" on the left.
    if (width != 0) {
      const bool left = width < 0;
      const auto magnitude = static_cast<std::uint64_t>(left ? -width : width);
      printer = std::make_shared<format_modifier_printer>(std::move(printer), magnitude, left);
    }
    printers_.push_back(std::move(printer));
  }
  if (!literal.empty()) printers_.push_back(std::make_shared<literal_printer>(std::move(literal)));
}

formatter::formatter() : formatter("%d [%p] [%5t] [%c] %m") {}

formatter::formatter(const std::string& pattern) : impl_(std::make_unique<impl>(pattern)) {
  impl_->parse(pattern, create_printer_def);
}

formatter::formatter(const std::string& pattern, printer_factory factory) : impl_(std::make_unique<impl>(pattern)) {
  // The factory is captured by reference, and the lambda runs only inside parse, while the
  // constructor's parameter still exists. A null from the custom factory falls back to
  // create_printer_def.
  impl_->parse(pattern, [&factory](record_parameter kind, const std::string& argument) {
    auto printer = factory(kind, argument);
    return printer ? printer : create_printer_def(kind, argument);
  });
}

formatter::~formatter() = default;

void formatter::format(const record& rec, std::string& out) const {
  for (const auto& printer : impl_->printers_)
    printer->append(out, rec);
}

std::string formatter::format(const record& rec) const {
  std::string out;
  // string_length is only an estimate; a longer line just grows the string.
  out.reserve(string_length(rec));
  format(rec, out);
  return out;
}

std::size_t formatter::string_length(const record& rec) const {
  std::size_t total = 0;
  for (const auto& printer : impl_->printers_)
    total += printer->string_length(rec);
  return total;
}

const std::string& formatter::pattern() const {
  return impl_->pattern_;
}

}  // namespace qvlog
