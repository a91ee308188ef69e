// The %d conversion of a layout: the record's time stamp as local date and time, either in
// the fixed 23-character layout "YYYY-MM-DD HH:MM:SS.mmm" or by a sub-pattern such as
// "%Y-%b-%d %H:%M:%S.%f{6}" compiled once into part printers. Safe to use from many threads.
#pragma once

#include <ctime>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qvlog/formatter.h"
#include "velinor/export.h"

namespace qvlog {

class VELINOR_API datetime_printer : public record_printer {
 public:
  class VELINOR_API datetime_part_printer {
   public:
    virtual void append(std::string& out, const tm& local, const std::chrono::nanoseconds& fraction) = 0;
    virtual std::size_t string_length(const record& rec) const = 0;
    virtual ~datetime_part_printer();
  };

#define QVLOG_DATETIME_PART(name)                                                                      \
  class VELINOR_API name : public datetime_part_printer {                                              \
   public:                                                                                             \
    void append(std::string& out, const tm& local, const std::chrono::nanoseconds& fraction) override; \
    std::size_t string_length(const record& rec) const override;                                       \
  }
  QVLOG_DATETIME_PART(weakday_short_printer);   // %a
  QVLOG_DATETIME_PART(weakday_printer);         // %A
  QVLOG_DATETIME_PART(mounth_short_printer);    // %b
  QVLOG_DATETIME_PART(mounth_printer);          // %B
  QVLOG_DATETIME_PART(mounth_decimal_printer);  // %m
  QVLOG_DATETIME_PART(day_of_mounth_printer);   // %d
  QVLOG_DATETIME_PART(year_printer);            // %Y
  QVLOG_DATETIME_PART(hour_24_printer);         // %H
  QVLOG_DATETIME_PART(minutes_printer);         // %M
  QVLOG_DATETIME_PART(seconds_printer);         // %S
#undef QVLOG_DATETIME_PART

  // %f{n}: the first n (1 to 6) decimals of the second.
  class VELINOR_API microseconds_printer : public datetime_part_printer {
   public:
    explicit microseconds_printer(std::uint8_t precision);
    void append(std::string& out, const tm& local, const std::chrono::nanoseconds& fraction) override;
    std::size_t string_length(const record& rec) const override;

   private:
    std::uint8_t precision_;
    std::uint64_t divisor_;
  };

  class VELINOR_API literal_printer : public datetime_part_printer {
   public:
    explicit literal_printer(std::string text) : text_(std::move(text)) {}
    void append(std::string& out, const tm& local, const std::chrono::nanoseconds& fraction) override;
    std::size_t string_length(const record& rec) const override;

   private:
    std::string text_;
  };

  // An empty sub-pattern gives the default layout; a bad one throws std::runtime_error.
  explicit datetime_printer(const std::string& sub_pattern);
  ~datetime_printer() override;

  void parse(const std::string& sub_pattern);
  void append(std::string& out, const record& rec) override;
  std::size_t string_length(const record& rec) const override;

 private:
  bool default_layout_;
  std::vector<std::unique_ptr<datetime_part_printer>> parts_;
};

}  // namespace qvlog
