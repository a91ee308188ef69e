#include "common/utils.h"

#include <algorithm>
#include <array>
#include <boost/archive/iterators/dataflow_exception.hpp>
#include <cstdint>

namespace cloud::velkit {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";
constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::int8_t not_base64 = -1;

// 6-bit value of each byte; "=" stands for zero bits, everything else is refused.
constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table)
    entry = not_base64;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(base64_alphabet[i])] = static_cast<std::int8_t>(i);
  table[static_cast<unsigned char>('=')] = 0;
  return table;
}
constexpr auto decode_table = make_decode_table();

[[noreturn]] void fail_decode() {
  throw boost::archive::iterators::dataflow_exception(
      boost::archive::iterators::dataflow_exception::invalid_base64_character);
}

}  // namespace

std::string to_hex_string(std::string_view bytes) {
  std::string text(bytes.size() * 2, '\0');
  char* out = text.data();
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    *out++ = hex_digits[byte >> 4];
    *out++ = hex_digits[byte & 0x0F];
  }
  return text;
}

namespace utils {

std::string encode_base64(const std::string& bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      text.push_back(base64_alphabet[(bits >> count) & 0x3F]);
    }
  }
  if (count > 0) text.push_back(base64_alphabet[(bits << (6 - count)) & 0x3F]);
  text.append((3 - bytes.size() % 3) % 3, '=');
  return text;
}

std::string decode_base64(const std::string& text) {
  // A last character that leaves fewer than 8 bits needs one more character than the
  // text has: refuse it rather than read past the end.
  if (text.size() % 4 == 1) fail_decode();

  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=')
    ++padding;

  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const auto value = decode_table[static_cast<unsigned char>(c)];
    if (value == not_base64) fail_decode();
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  // More "=" than decoded bytes (a text of only "=") leaves nothing rather than underflow.
  bytes.resize(bytes.size() - std::min(padding, bytes.size()));
  return bytes;
}

const char* product_version() {
  return "11.1.0";
}

}  // namespace utils
}  // namespace cloud::velkit
