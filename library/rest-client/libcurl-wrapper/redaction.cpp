/*
 * Hides two kinds of secret in text bound for a log: every value after a case-insensitive
 * "authorization:" becomes "Bearer <redacted>", and every JSON string under the quoted token key
 * of the authorization schema becomes "<redacted>". Each function takes the text by value, edits
 * that copy in place and returns it; redact_secrets runs the header pass first, then the token
 * pass.
 */
#include "rest-client/libcurl-wrapper/redaction.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "idl/servant_protocol.pb.h"

namespace cloud::velkit::redaction {

namespace {

constexpr std::string_view redacted = "<redacted>";

// Gives the position of the first case-insensitive match of needle at or after from, or npos when
// there is none; from must not exceed the text's size.
std::size_t find_case_insensitive(const std::string& text, std::string_view needle, std::size_t from) {
  const auto equal = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  const auto it =
      std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), needle.begin(), needle.end(), equal);
  return it == text.end() ? std::string::npos : static_cast<std::size_t>(it - text.begin());
}

std::size_t skip_blanks(const std::string& text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n'))
    ++pos;
  return pos;
}

}  // namespace

std::string redact_authorization(std::string text) {
  constexpr std::string_view name = "authorization:";
  // Never destroyed, as the key below: a trace written during exit still finds them.
  static const std::string& replacement = *new std::string("Bearer " + std::string(redacted));
  std::size_t pos = 0;
  while ((pos = find_case_insensitive(text, name, pos)) != std::string::npos) {
    std::size_t begin = pos + name.size();
    while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t'))
      ++begin;
    // The value ends at the first CR, LF or "]", or at the end of the text. So "Authorization:
    // Bearer xyz\r\n" keeps both spaces and the "\r\n" and becomes "Authorization:  Bearer
    // <redacted>\r\n".
    const std::size_t end = std::min(text.find_first_of("\r\n]", begin), text.size());
    text.replace(begin, end - begin, replacement);
    pos = begin + replacement.size();
  }
  return text;
}

std::string redact_token_value(std::string text) {
  static const std::string& key =
      *new std::string("\"" + servant_protocol::authorization_fields::default_instance().token() + "\"");
  std::size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::string::npos) {
    pos += key.size();
    std::size_t colon = skip_blanks(text, pos);
    // A key that is not followed by a colon, such as the same word used as a value, is passed
    // over; pos has already moved past it.
    if (colon >= text.size() || text[colon] != ':') continue;
    const std::size_t quote = skip_blanks(text, colon + 1);
    if (quote >= text.size() || text[quote] != '"') continue;
    std::size_t end = quote + 1;
    while (end < text.size() && text[end] != '"')
      end += text[end] == '\\' ? 2 : 1;
    end = std::min(end, text.size());
    text.replace(quote + 1, end - quote - 1, redacted);
    pos = quote + 1 + redacted.size();
  }
  return text;
}

std::string redact_secrets(std::string text) {
  return redact_token_value(redact_authorization(std::move(text)));
}

}  // namespace cloud::velkit::redaction
