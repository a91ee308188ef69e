// The URL parser and the URL key and part hashes, fed the URLs local clients ask about.
// Properties: the parse is total and deterministic (two parses of one text agree field for
// field, and so does a parse into an object reused from the inputs before); the key is 32 lower-case hexadecimal
// characters and one of the part hashes; there are at most 1 + path segments + parameters part hashes, each of the same
// form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "url-parser/parsed-uri.h"
#include "url-tools/url-hash.h"

namespace {

bool is_digest(const std::string& text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cloud::velkit::url_tools;
  const std::string text(reinterpret_cast<const char*>(data), size);
  parsed_uri first(text);
  first.parse();
  // Reused from input to input, as a checking thread reuses its object.
  static parsed_uri second;
  second.assign(text);
  second.parse();
  FUZZ_CHECK(first.uri() == text, "the parsed object keeps the text");
  FUZZ_CHECK(second.uri() == text && first.scheme() == second.scheme() && first.login() == second.login() &&
                 first.password() == second.password() && first.password_offset() == second.password_offset() &&
                 first.host() == second.host() && first.full_host() == second.full_host() &&
                 first.port() == second.port() && first.domains() == second.domains() &&
                 first.resources() == second.resources() && first.parameters() == second.parameters() &&
                 first.anchor() == second.anchor() && first.ipv6() == second.ipv6(),
             "parsing is deterministic");

  FUZZ_CHECK(first.full_host() == first.host() ||
                 first.full_host() == (first.domains().empty() ? "www" : "www." + first.host()),
             "the full host is the host, or the host behind the one \"www\" label the key leaves out");

  const std::string key = hash_url(first);
  FUZZ_CHECK(is_digest(key), "the URL key is 32 lower-case hexadecimal characters");
  FUZZ_CHECK(hash_url(second) == key, "the URL key is deterministic");
  std::string reused_key = "a text of another length";
  hash_url(second, reused_key);
  FUZZ_CHECK(reused_key == key, "the URL key written into a used text is the same");
  const auto parts = get_all_parts_hashes(first);
  FUZZ_CHECK(parts.count(key) == 1, "the URL key is one of the part hashes");
  FUZZ_CHECK(parts.size() <= 1 + first.resources().size() + first.parameters().size(),
             "at most one part hash per host, path segment and parameter");
  for (const auto& part : parts)
    FUZZ_CHECK(is_digest(part), "every part hash is a digest");
  FUZZ_CHECK(get_all_parts_hashes(second) == parts, "the part hashes are deterministic");
  return 0;
}
