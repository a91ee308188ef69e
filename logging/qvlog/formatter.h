// Layout formatters: a pattern such as "%d [%p] [%5t] [%c] %m" compiled once into record
// printers that append their pieces to a line. A formatter never changes after
// construction, so any number of threads may format with one formatter at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qvlog/record.h"
#include "velinor/export.h"

namespace qvlog {

class VELINOR_API record_printer {
 public:
  virtual void append(std::string& out, const record& rec) = 0;
  // An estimate of what append() adds, used to reserve a line up front.
  virtual std::size_t string_length(const record& rec) const = 0;
  virtual ~record_printer();
};

// The kinds of printers that the pattern compiler asks a factory for.
enum class record_parameter : std::int32_t {
  message = 0,   // %m
  category = 1,  // %c
  datetime = 2,  // %d
  level = 3,     // %p
  thread = 4,    // %t
};

// Given a kind and the conversion's brace argument (empty without one). A custom factory
// returns an empty pointer for the kinds it leaves to the default factory.
using printer_factory = std::function<std::shared_ptr<record_printer>(record_parameter, const std::string&)>;

// The default factory; throws std::invalid_argument "invalid printer type" for an unknown
// kind and passes on the errors of a bad date and time sub-pattern.
VELINOR_API std::shared_ptr<record_printer> create_printer_def(record_parameter kind, const std::string& argument);

class VELINOR_API literal_printer : public record_printer {
 public:
  explicit literal_printer(std::string text) : text_(std::move(text)) {}
  void append(std::string& out, const record& rec) override;
  std::size_t string_length(const record& rec) const override;

 private:
  std::string text_;
};

// The record's message with its control bytes (CR, LF, the other C0 bytes, DEL) written
// escaped (\n, \r, \t, \x1b): a message carries outside text, which must never end the
// line or start another. The pattern's own literal text is written as it is.
class VELINOR_API message_printer : public record_printer {
 public:
  void append(std::string& out, const record& rec) override;
  std::size_t string_length(const record& rec) const override;
};

// The category, or "root" for the logger's own records.
class VELINOR_API category_printer : public record_printer {
 public:
  void append(std::string& out, const record& rec) override;
  std::size_t string_length(const record& rec) const override;
};

// FTL, ERR, WRN, NTC, INF, TRC, TRC1-TRC3, DBG, DBG1-DBG3; UNK for any other value.
class VELINOR_API level_printer : public record_printer {
 public:
  void append(std::string& out, const record& rec) override;
  std::size_t string_length(const record& rec) const override;
};

class VELINOR_API thread_printer : public record_printer {
 public:
  void append(std::string& out, const record& rec) override;
  std::size_t string_length(const record& rec) const override;
};

// Pads the inner printer's text with blanks to `width` columns (left-justified when asked);
// longer text is never cut.
class VELINOR_API format_modifier_printer : public record_printer {
 public:
  format_modifier_printer(std::shared_ptr<record_printer> inner, std::uint64_t width, bool left_justify);
  void append(std::string& out, const record& rec) override;
  std::size_t string_length(const record& rec) const override;

 private:
  std::shared_ptr<record_printer> inner_;
  std::uint64_t width_;
  bool left_justify_;
};

// The widest field a pattern may ask for ("%4096m"); a wider one is a compilation error.
inline constexpr long long max_field_width = 4096;

class VELINOR_API formatter {
 public:
  // "%d [%p] [%5t] [%c] %m"
  formatter();
  // Compilation errors are std::runtime_error; no formatter exists after one.
  explicit formatter(const std::string& pattern);
  formatter(const std::string& pattern, printer_factory factory);
  virtual ~formatter();
  formatter(const formatter&) = delete;
  formatter& operator=(const formatter&) = delete;

  // Appends the line to `out`, without a line end.
  void format(const record& rec, std::string& out) const;
  std::string format(const record& rec) const;
  std::size_t string_length(const record& rec) const;
  const std::string& pattern() const;

 private:
  class impl;
  std::unique_ptr<impl> impl_;
};

namespace detail {
// Appends `value` in decimal, zero-filled to at least `digits` digits.
VELINOR_API void append_decimal(std::string& out, std::uint64_t value, std::size_t digits = 1);
// Reads a brace argument at `pos` (just after a conversion character) as the pattern
// compilers do: nested braces are counted and only the outer pair dropped; a missing
// closing brace takes the rest. Moves `pos` past it; `closed` tells whether it ended in '}'.
VELINOR_API std::string read_brace_argument(const std::string& pattern, std::size_t& pos, bool& closed);
}  // namespace detail

}  // namespace qvlog
