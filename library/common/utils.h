// Small stateless helpers shared by the whole library: the null check of injected
// dependencies and settings tables, hexadecimal text, Base64 and the product version.
// None of them logs or locks; all may be called from any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/durations.h"

namespace cloud::velkit {

// Lower-case hexadecimal text of the bytes, two digits per byte.
std::string to_hex_string(std::string_view bytes);

namespace utils {

// Returns `value` itself when it is not null: a pointer-like lvalue comes back as the
// same reference (no copy), a temporary by value. Throws std::invalid_argument
// "<name> pointer is null" otherwise; `name` says what was read ("rest_client::curl_").
template <typename T>
T check_null(T&& value, const std::string& name) {
  if (value == nullptr) throw std::invalid_argument(name + " pointer is null");
  return std::forward<T>(value);
}

// Standard-alphabet Base64 with "=" padding and no line breaks.
std::string encode_base64(const std::string& bytes);

// Decodes Base64 text; missing trailing "=" are accepted and "=" inside the text stands
// for zero bits. A character outside the alphabet, or a length of 1 mod 4, throws
// boost::archive::iterators::dataflow_exception ("attempt to decode a value not in
// base64 char set"). Never reads outside `text`; a text of only "=" gives empty bytes.
std::string decode_base64(const std::string& text);

// "11.1.0"; valid for the life of the library.
const char* product_version();

}  // namespace utils
}  // namespace cloud::velkit
