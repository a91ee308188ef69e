// Display texts of the suite's enumeration values, read at run time from the `lex` option
// of each value's descriptor: the lex text when set, else the value's name, else (for a
// number that the enumeration does not declare) the number. Thread-safe: descriptors are
// immutable once built.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <string>
#include <unordered_map>

// The display text of one value: its lex text when the option is set, else its name.
std::string cf_enum_lex(const google::protobuf::EnumValueDescriptor& value);

// The display text of a value of a generated enumeration, or its number in signed decimal
// when the enumeration has no value with that number.
template <typename Enum>
std::string cf_enum_text(Enum value) {
  const auto* descriptor = google::protobuf::GetEnumDescriptor<Enum>();
  const int number = static_cast<int>(value);
  if (const auto* found = descriptor->FindValueByNumber(number)) return cf_enum_lex(*found);
  return std::to_string(number);
}

// The first value, in declaration order, whose display text (a non-empty lex text, else the
// name) equals the text ignoring letter case; null when none does.
const google::protobuf::EnumValueDescriptor* cf_enum_find_by_text(const google::protobuf::EnumDescriptor* descriptor,
                                                                  const std::string& text);

// Lower-cased display text of every value to its number; the last value with a key wins.
// An empty map for a null descriptor.
std::unordered_map<std::string, int> cf_enum_text_map(const google::protobuf::EnumDescriptor* descriptor);
