/*
 * Looks up enumeration values by display text, reading each value's `lex` option from its
 * descriptor. cf_enum_lex gives the text shown to users. The two reverse lookups, find-by-text and
 * the text map, both go through lookup_text, which falls back to the name when the lex option is
 * set but empty. So a value can display differently from the text it is found by.
 */
#include "cf_enum.h"

#include <locale>

#include "annotation.pb.h"

namespace {

// The text the reverse lookups compare with: a lex text only when it says something.
std::string lookup_text(const google::protobuf::EnumValueDescriptor& value) {
  const auto& options = value.options();
  if (options.HasExtension(qv::lex)) {
    const std::string& lex = options.GetExtension(qv::lex);
    if (!lex.empty()) return lex;
  }
  return value.name();
}

}  // namespace

// Unlike lookup_text, a set but empty lex is returned as it is and is not replaced by the name.
std::string cf_enum_lex(const google::protobuf::EnumValueDescriptor& value) {
  const auto& options = value.options();
  if (options.HasExtension(qv::lex)) return options.GetExtension(qv::lex);
  return value.name();
}

const google::protobuf::EnumValueDescriptor* cf_enum_find_by_text(const google::protobuf::EnumDescriptor* descriptor,
                                                                  const std::string& text) {
  if (descriptor == nullptr) return nullptr;
  // A default-constructed locale is a copy of the global locale at call time, so case folding
  // follows whatever locale is global then.
  const std::locale locale;
  const auto& ctype = std::use_facet<std::ctype<char>>(locale);
  for (int i = 0; i < descriptor->value_count(); ++i) {
    const auto* value = descriptor->value(i);
    const std::string candidate = lookup_text(*value);
    // The comparison is character by character, so texts of different lengths can never match and
    // are skipped before the loop.
    if (candidate.size() != text.size()) continue;
    bool equal = true;
    for (std::size_t k = 0; k < text.size() && equal; ++k)
      equal = ctype.toupper(candidate[k]) == ctype.toupper(text[k]);
    // Returning on the first match makes the earliest declared value win when several texts differ
    // only in case.
    if (equal) return value;
  }
  return nullptr;
}

std::unordered_map<std::string, int> cf_enum_text_map(const google::protobuf::EnumDescriptor* descriptor) {
  std::unordered_map<std::string, int> map;
  if (descriptor == nullptr) return map;
  const std::locale locale;
  const auto& ctype = std::use_facet<std::ctype<char>>(locale);
  for (int i = 0; i < descriptor->value_count(); ++i) {
    const auto* value = descriptor->value(i);
    std::string key = lookup_text(*value);
    for (char& c : key)
      c = ctype.tolower(c);
    // Keys are lower-cased, so values whose texts differ only in case collide, and assignment
    // leaves the later value's number under the shared key.
    map[key] = value->number();
  }
  return map;
}
