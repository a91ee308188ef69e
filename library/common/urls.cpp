#include "common/urls.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "url-parser/parsed-uri.h"

namespace cloud::velkit::urls {

namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Where the authority starts: after "scheme://" when the text starts with a scheme
// (a letter, then letters, digits, "+", "-" or "."), else at 0.
std::size_t authority_start(std::string_view url) {
  if (url.empty() || !is_alpha(url[0])) return 0;
  std::size_t i = 1;
  while (i < url.size() && (is_alpha(url[i]) || is_digit(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.'))
    ++i;
  return url.substr(i, 3) == "://" ? i + 3 : 0;
}

bool valid_host_name(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.front() == '-') return false;
  for (const char c : host) {
    if (!is_alpha(c) && !is_digit(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

bool valid_ipv6_literal(std::string_view host) {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  bool colon = false;
  for (const char c : host.substr(1, host.size() - 2)) {
    if (c == ':') {
      colon = true;
    } else if (!is_hex(c) && c != '.') {
      return false;
    }
  }
  return colon;
}

bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

namespace {

// A span of the text to hide: [begin, end).
struct span {
  std::size_t begin;
  std::size_t end;
};

// The password of the authority that starts at `authority` and ends at the first "/", "?"
// or "#": from its first ":" to its last "@" (so "@" inside a password goes too).
void add_userinfo(std::string_view text, std::size_t authority, std::vector<span>& spans) {
  const std::size_t end = std::min(text.find_first_of("/?#", authority), text.size());
  const std::string_view authority_text = text.substr(authority, end - authority);
  const std::size_t at = authority_text.rfind('@');
  const std::size_t colon = authority_text.find(':');
  if (at != std::string_view::npos && colon != std::string_view::npos && colon < at)
    spans.push_back(span{authority + colon + 1, authority + at});
}

// The text with the spans (sorted by their start) replaced by the marker; spans that
// overlap or touch are hidden as one.
std::string print_hidden(std::string_view text, const std::vector<span>& spans) {
  std::string result;
  result.reserve(text.size() + spans.size() * redaction_marker.size());
  std::size_t copied = 0;  // what of the text is in the result (or hidden) so far
  for (std::size_t i = 0; i < spans.size();) {
    span hidden = spans[i++];
    while (i < spans.size() && spans[i].begin <= hidden.end)
      hidden.end = std::max(hidden.end, spans[i++].end);
    result.append(text.substr(copied, hidden.begin - copied)).append(redaction_marker);
    copied = hidden.end;
  }
  result.append(text.substr(copied));
  return result;
}

// One pass of redact_password.
std::string redact_once(std::string_view url) {
  // The spans hidden: the userinfo's password after "scheme://" (to the last "@" of the
  // authority, so "@" inside a password goes too), the same after a first "://" that
  // follows bytes that are no scheme (but no "/", "?" or "#": a URL inside a path or a query
  // is printed as it is), and whatever the URL parser reads as the password, which it also
  // finds after blanks, an odd scheme, "//" or "http:/".
  std::vector<span> spans;
  add_userinfo(url, authority_start(url), spans);
  const std::size_t mark = url.find("://");
  if (mark != std::string_view::npos && mark < url.find_first_of("/?#")) add_userinfo(url, mark + 3, spans);
  if (const auto found = url_tools::password_span(url))
    spans.push_back(span{found->first, found->first + found->second});
  if (spans.empty()) return std::string(url);
  std::sort(spans.begin(), spans.end(), [](const span& x, const span& y) { return x.begin < y.begin; });
  return print_hidden(url, spans);
}

// Where a URL in a text may end besides the text's end: before a blank, a control byte,
// a quote, "," or ";".
bool ends_a_url(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7f || c == '"' || c == '\'' || c == ',' || c == ';';
}

// The spans that the URL parser reads as a password in the text from any position but a ":"
// (no URL starts there) to the text's end or to any end of a URL (ends_a_url). The parser
// reads a password only after a ":", in two ways: as a credential after the first ":" of
// its text (then the password starts at the byte after the ":", or after ":/" when a single
// "/" follows, and takes that byte whatever it is), or after a ":" in the authority (then it
// starts after the ":"). It ends at the next "/", "?", "#" or "@" after that first byte, or
// at the end of the text, and is kept only when that is an "@", a "#" right after a ".", or
// the end of the text right after a ".". Each ":" is taken as both: this hides a superset of
// what the parser reads from any of those positions. The ends of the passwords are found by
// one cursor that only moves forward: linear.
void add_parser_passwords(std::string_view text, std::vector<span>& spans) {
  const std::size_t n = text.size();
  const auto ends_password = [](char c) { return c == '/' || c == '?' || c == '#' || c == '@'; };
  std::size_t stop = 0;       // the first "/", "?", "#" or "@" at or after the current password's second byte
  std::size_t ends_seen = 0;  // every end of a URL up to here was looked at
  std::size_t dot_end = 0;    // the last end of a URL right after a "." (0: none)
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
    std::size_t first = colon + 1;
    if (first >= n) break;
    if (text[first] == '/') {
      if (first + 1 >= n || text[first + 1] == '/') continue;  // ":/" at the end, or "://"
      ++first;
    }
    stop = std::max(stop, first + 1);
    while (stop < n && !ends_password(text[stop]))
      ++stop;
    // The ends of a URL at or before `stop` (a URL may end at the text's end or before an
    // ends_a_url byte; the bytes that end a password end no URL).
    for (; ends_seen < stop; ++ends_seen) {
      const std::size_t end = ends_seen + 1;
      if (text[ends_seen] == '.' && (end == n || ends_a_url(text[end]))) dot_end = end;
    }
    std::size_t hidden_end = first;
    if (stop < n && (text[stop] == '@' || (text[stop] == '#' && text[stop - 1] == '.'))) {
      hidden_end = stop;
    } else if (dot_end > first) {
      hidden_end = dot_end;
    }
    if (hidden_end > first) spans.push_back(span{first, hidden_end});
  }
}

// One pass of redact_passwords.
std::string redact_every_once(std::string_view text) {
  // The authority at the start of a text without a scheme and after every "://", in text
  // order (each ends at or before the next "://"), and what the parser reads from the
  // start; then what it reads from any other position, in order of the ":" they follow;
  // merged in one pass.
  std::vector<span> authorities;
  add_userinfo(text, authority_start(text), authorities);
  for (std::size_t mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://", mark + 1))
    add_userinfo(text, mark + 3, authorities);
  const auto by_begin = [](const span& x, const span& y) { return x.begin < y.begin; };
  // What the parser reads from the text's start, which may be a ":".
  if (const auto found = url_tools::password_span(text)) {
    const span whole{found->first, found->first + found->second};
    authorities.insert(std::upper_bound(authorities.begin(), authorities.end(), whole, by_begin), whole);
  }
  std::vector<span> passwords;
  add_parser_passwords(text, passwords);
  if (authorities.empty() && passwords.empty()) return std::string(text);
  std::vector<span> spans(authorities.size() + passwords.size());
  std::merge(authorities.begin(), authorities.end(), passwords.begin(), passwords.end(), spans.begin(), by_begin);
  return print_hidden(text, spans);
}

// A hidden span can change what the parser reads in the printed text (an "@" or ":" that
// stood inside the password is gone): the printed form is redacted again until nothing
// changes, so it never shows what a reader of it would take for a password.
template <typename Pass>
std::string until_it_stands(std::string_view text, Pass pass) {
  std::string result = pass(text);
  for (int round = 0; round < 8; ++round) {
    std::string again = pass(result);
    if (again == result) break;
    result = std::move(again);
  }
  return result;
}

}  // namespace

std::string redact_password(std::string_view url) {
  return until_it_stands(url, redact_once);
}

std::string redact_passwords(std::string_view text) {
  return until_it_stands(text, redact_every_once);
}

std::string bytes_more(std::size_t left_out) {
  return "...(" + std::to_string(left_out) + (left_out == 1 ? " byte more)" : " bytes more)");
}

std::string logged_text(std::string_view text) {
  std::string shown = redact_passwords(text);
  if (shown.size() <= max_logged_text_bytes) return shown;
  std::size_t cut = max_logged_text_bytes;
  // Back to the start of a UTF-8 character that the cut would split.
  std::size_t start = cut;
  while (start > 0 && cut - start < 3 && (static_cast<unsigned char>(shown[start]) & 0xc0) == 0x80)
    --start;
  if (start < cut && (static_cast<unsigned char>(shown[start]) & 0xc0) == 0xc0) cut = start;
  // A marker that the cut would split is shown whole.
  for (std::size_t at = cut - (redaction_marker.size() - 1); at < cut; ++at) {
    if (shown.compare(at, redaction_marker.size(), redaction_marker) == 0) {
      cut = at + redaction_marker.size();
      break;
    }
  }
  const std::size_t left_out = shown.size() - cut;
  shown.resize(cut);
  shown.append(bytes_more(left_out));
  return shown;
}

std::optional<std::string> normalised_endpoint(std::string_view text) {
  static constexpr std::string_view scheme = "https://";
  if (text.substr(0, scheme.size()) != scheme) return std::nullopt;
  std::string_view rest = text.substr(scheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view host = rest;
  std::string_view port;
  const std::size_t bracket = rest.rfind(']');
  const std::size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (!valid_port(port)) return std::nullopt;
  }
  if (host.empty() || !(host.front() == '[' ? valid_ipv6_literal(host) : valid_host_name(host))) return std::nullopt;
  std::string endpoint;
  endpoint.reserve(text.size());
  endpoint.append(scheme).append(rest);
  return endpoint;
}

}  // namespace cloud::velkit::urls
