/*
 * Hides the password of each "user:password@" authority by copying the text around it into a new
 * string. loggable_urls walks every "://" in a text; loggable_url hands such a text to it, or
 * treats a text without a scheme as one authority starting at its first character.
 */
#include "settings/loggable-url.h"

#include <algorithm>

namespace cloud::velkit {

namespace {

// Appends text[done, end of the authority that starts at `authority`) to `result` with the
// password hidden, and returns where the authority ends.
std::size_t append_authority(std::string_view text, std::size_t done, std::size_t authority, std::string& result) {
  static constexpr std::string_view authority_ends = "/?#\"\\ \t\r\n,;]}";
  const auto end = std::min(text.find_first_of(authority_ends, authority), text.size());
  const auto at = text.substr(0, end).rfind('@');
  const auto colon = text.find(':', authority);
  if (at != std::string_view::npos && at >= authority && colon < at) {
    result.append(text, done, colon + 1 - done);
    result.append("<redacted>");
    done = at;
  }
  result.append(text, done, end - done);
  return end;
}

}  // namespace

std::string loggable_url(std::string_view url) {
  if (url.find("://") != std::string_view::npos) return loggable_urls(url);
  std::string result;
  result.reserve(url.size());
  const auto end = append_authority(url, 0, 0, result);
  result.append(url, end);
  return result;
}

std::string loggable_urls(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  std::size_t done = 0;
  // Each search resumes after the authority just written, so the text between URLs is copied
  // unchanged.
  for (auto scheme = text.find("://"); scheme != std::string_view::npos; scheme = text.find("://", done))
    done = append_authority(text, done, scheme + 3, result);
  result.append(text, done);
  return result;
}

}  // namespace cloud::velkit
