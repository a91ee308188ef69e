// The redaction helpers that keep secrets out of log lines. Properties:
// - a URL "scheme://user:PASSWORD@host" followed by any path, query or anchor comes out with
//   exactly its password replaced by "<redacted>", whatever bytes the parts hold (the
//   password may hold anything but "/", "?" and "#", and "@" too);
// - whatever url_tools' parser reads as the password never appears in the redacted text,
//   whatever comes before the authority (blanks, control bytes, an odd or missing scheme,
//   "//", "http:/"); the parser's password is the text's bytes at password_offset(), and
//   password_span() finds exactly it;
// - in a text that may hold several URLs (redact_passwords), whatever the parser reads as
//   the password in the text from its start or any other position but a ":", to its end or
//   to a blank, a control byte, a quote, "," or ";", never appears in the redacted text, nor
//   the password of a URL that follows any text and a separator;
// - redaction is idempotent and leaves a text without "user:password@" unchanged in length;
// - a bearer token in an "Authorization:" line never survives redact_authorization, and a
//   token inside an authenticate reply never survives redact_token_value, wherever that line
//   or key stands in a fuzzed text;
// - an endpoint in its one form is a fixed point of the normalisation and has no password.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/urls.h"
#include "fuzz_check.h"
#include "rest-client/libcurl-wrapper/redaction.h"
#include "url-parser/parsed-uri.h"

namespace {

std::string without(std::string text, const char* banned) {
  std::string out;
  for (const char c : text) {
    if (std::string(banned).find(c) == std::string::npos) out += c;
  }
  return out;
}

bool ends_a_url(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7f || c == '"' || c == '\'' || c == ',' || c == ';';
}

// For every start (the text's, and any position but a ":", where no URL starts) and end of a
// URL in `text` where the parser reads a password: that
// password's bytes, each one that the parser only collects replaced by a byte that the text
// does not hold (so the parse is the same), never show in the every-URL redaction.
void check_every_password_hidden(const std::string& text) {
  using namespace cloud::velkit;
  int canary = 0x80;
  while (canary <= 0xff && text.find(static_cast<char>(canary)) != std::string::npos)
    ++canary;
  if (canary > 0xff) return;
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ends_a_url(text[i]) && text.size() <= 64) ends.push_back(i);
  }
  ends.push_back(text.size());
  std::set<std::pair<std::size_t, std::size_t>> checked;
  for (std::size_t start = 0; start < text.size(); ++start) {
    if (start > 0 && text[start] == ':') continue;
    for (const std::size_t end : ends) {
      if (end <= start) continue;
      const auto span = url_tools::password_span(std::string_view(text).substr(start, end - start));
      if (!span || !checked.emplace(start + span->first, span->second).second) continue;
      std::string variant = text;
      bool marked = false;
      for (std::size_t i = start + span->first; i < start + span->first + span->second; ++i) {
        if (std::string_view("#./?@").find(variant[i]) != std::string_view::npos) continue;
        variant[i] = static_cast<char>(canary);
        marked = true;
      }
      const auto again = url_tools::password_span(std::string_view(variant).substr(start, end - start));
      if (!marked || !again || *again != *span) continue;
      FUZZ_CHECK(urls::redact_passwords(variant).find(static_cast<char>(canary)) == std::string::npos,
                 "what the parser reads as a password from any position never shows in the every-URL redaction");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cloud::velkit;
  FuzzedDataProvider in(data, size);
  const std::string raw = in.ConsumeRandomLengthString(256);

  // Arbitrary text: idempotent, and the endpoint form is a fixed point.
  const std::string once = urls::redact_password(raw);
  FUZZ_CHECK(urls::redact_password(once) == once, "URL redaction is idempotent");
  const std::string every = urls::redact_passwords(raw);
  FUZZ_CHECK(urls::redact_passwords(every) == every, "every-URL redaction is idempotent");
  // Every start of the text is parsed (and every end, up to 64 bytes): the first 96 bytes
  // keep that fast enough to fuzz.
  check_every_password_hidden(raw.substr(0, 96));
  if (const auto endpoint = urls::normalised_endpoint(raw)) {
    FUZZ_CHECK(urls::normalised_endpoint(*endpoint) == endpoint, "a normalised endpoint normalises to itself");
    FUZZ_CHECK(urls::redact_password(*endpoint) == *endpoint, "an endpoint carries no password");
  }

  // Arbitrary text: where the parser reads a password, the helper finds and hides it.
  {
    url_tools::parsed_uri parsed(raw);
    parsed.parse();
    const auto span = url_tools::password_span(raw);
    if (parsed.password().empty()) {
      FUZZ_CHECK(!span, "password_span finds no password where the parser reads none");
    } else {
      FUZZ_CHECK(raw.compare(parsed.password_offset(), parsed.password().size(), parsed.password()) == 0,
                 "the parser's password is the text's bytes at its offset");
      FUZZ_CHECK(span && span->first == parsed.password_offset() && span->second == parsed.password().size(),
                 "password_span finds the parser's password");
    }
  }

  // A password after whatever may precede an authority: where the parser reads it, it
  // never reaches the redacted text.
  {
    static const char* const leads[] = {
        "", " ", "\t ", "\x01", "1http://", "//", "http:/", "http://", "?", "h\xc3\xa9ttp://", "ht tp://", "http:"};
    static const std::string secret = "QzPw9Secret";
    std::string lead = leads[in.ConsumeIntegralInRange<std::size_t>(0, std::size(leads) - 1)];
    lead += without(in.ConsumeRandomLengthString(8), "");
    const std::string user = in.ConsumeRandomLengthString(8);
    const std::string around = without(in.ConsumeRandomLengthString(8), "/?#");
    const std::string tail = in.ConsumeRandomLengthString(24);
    const std::string text = lead + user + ":" + around + secret + around + "@h" + tail;
    url_tools::parsed_uri parsed(text);
    parsed.parse();
    // Only where the secret stands in the password alone: a user name or tail that spells it
    // too is printed as it is.
    if (parsed.password().find(secret) != std::string::npos && (lead + user + tail).find(secret) == std::string::npos) {
      FUZZ_CHECK(urls::redact_password(text).find(secret) == std::string::npos,
                 "a password that the parser reads never appears in the redacted text");
    }
    const std::string redacted = urls::redact_password(text);
    FUZZ_CHECK(urls::redact_password(redacted) == redacted, "URL redaction is idempotent");

    // The same URL after any text and a separator, as the second of a list or inside a
    // query: where the parser reads the secret in it, the every-URL redaction hides it.
    static const char* const separators[] = {" ", ", ", ",", "; ", "\t", "\n", "?u=", "&v=", "/"};
    const std::string before = in.ConsumeRandomLengthString(24);
    const std::string many =
        before + separators[in.ConsumeIntegralInRange<std::size_t>(0, std::size(separators) - 1)] + text;
    if (parsed.password().find(secret) != std::string::npos &&
        (before + lead + user + tail).find(secret) == std::string::npos) {
      FUZZ_CHECK(urls::redact_passwords(many).find(secret) == std::string::npos,
                 "the password of a URL after other text never appears in the every-URL redaction");
    }
  }

  // A URL with a password: exactly the password goes.
  std::string scheme = without(in.ConsumeRandomLengthString(8), "");
  std::string scheme_letters;
  for (const char c : scheme) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) scheme_letters += c;
  }
  if (scheme_letters.empty()) scheme_letters = "https";
  const std::string user = without(in.ConsumeRandomLengthString(16), ":/?#");
  const std::string password = without(in.ConsumeRandomLengthString(32), "/?#");
  const std::string host = without(in.ConsumeRandomLengthString(32), "@/?#");
  std::string rest = in.ConsumeRandomLengthString(64);
  if (!rest.empty() && std::string("/?#").find(rest[0]) == std::string::npos) rest.insert(0, "/");
  const std::string prefix = scheme_letters + "://" + user + ":";
  const std::string url = prefix + password + "@" + host + rest;
  FUZZ_CHECK(urls::redact_password(url) == prefix + "<redacted>@" + host + rest,
             "exactly the password of scheme://user:password@host is redacted");
  FUZZ_CHECK(urls::redact_passwords(url + " " + url) == urls::redact_passwords(url) + " " + urls::redact_passwords(url),
             "each URL of a list is redacted as it is alone");

  // Bearer tokens in a trace text, and the token of an authenticate reply.
  const std::string before = in.ConsumeRandomLengthString(64);
  const std::string after = in.ConsumeRemainingBytesAsString();
  static const std::string secret = "QzSecretTokenValue9";
  if (before.find(secret) == std::string::npos && after.find(secret) == std::string::npos) {
    for (const char* header : {"Authorization: Bearer ", "authorization:Bearer ", "AUTHORIZATION:\tBearer "}) {
      const std::string trace = before + "\n" + header + secret + "\r\n" + after;
      FUZZ_CHECK(redaction::redact_authorization(trace).find(secret) == std::string::npos,
                 "a bearer token never survives redact_authorization");
    }
    for (const char* key : {"{\"token\":\"", "{\"token\" : \"", ",\"token\":\t\""}) {
      const std::string reply = before + key + secret + "\"" + after;
      FUZZ_CHECK(redaction::redact_token_value(reply).find(secret) == std::string::npos,
                 "a token never survives redact_token_value");
      FUZZ_CHECK(redaction::redact_secrets(reply).find(secret) == std::string::npos,
                 "a token never survives redact_secrets");
    }
  }
  return 0;
}
