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

// One pass of redact_password.
std::string redact_once(std::string_view url) {
  static constexpr std::string_view redacted = "<redacted>";
  // The spans hidden: the userinfo's password after "scheme://" (to the last "@" of the
  // authority, so "@" inside a password goes too), the same after a first "://" that
  // follows bytes that are no scheme (but no "/", "?" or "#": a URL inside a path or a query
  // is printed as it is), and whatever the URL parser reads as the password, which it also
  // finds after blanks, an odd scheme, "//" or "http:/". Spans that overlap or touch are
  // hidden as one.
  struct span {
    std::size_t begin;
    std::size_t end;
  };
  std::vector<span> spans;
  const auto add_userinfo = [&](std::size_t authority) {
    const std::size_t end = std::min(url.find_first_of("/?#", authority), url.size());
    const std::string_view authority_text = url.substr(authority, end - authority);
    const std::size_t at = authority_text.rfind('@');
    const std::size_t colon = authority_text.find(':');
    if (at != std::string_view::npos && colon != std::string_view::npos && colon < at)
      spans.push_back(span{authority + colon + 1, authority + at});
  };
  add_userinfo(authority_start(url));
  const std::size_t mark = url.find("://");
  if (mark != std::string_view::npos && mark < url.find_first_of("/?#")) add_userinfo(mark + 3);
  if (const auto found = url_tools::password_span(url))
    spans.push_back(span{found->first, found->first + found->second});

  std::string result;
  if (spans.empty()) {
    result.assign(url);
    return result;
  }
  std::sort(spans.begin(), spans.end(), [](const span& x, const span& y) { return x.begin < y.begin; });
  result.reserve(url.size() + spans.size() * redacted.size());
  std::size_t copied = 0;  // what of the text is in the result (or hidden) so far
  for (std::size_t i = 0; i < spans.size();) {
    span hidden = spans[i++];
    while (i < spans.size() && spans[i].begin <= hidden.end)
      hidden.end = std::max(hidden.end, spans[i++].end);
    result.append(url.substr(copied, hidden.begin - copied)).append(redacted);
    copied = hidden.end;
  }
  result.append(url.substr(copied));
  return result;
}

}  // namespace

std::string redact_password(std::string_view url) {
  // A hidden span can change what the parser reads in the printed text (an "@" or ":" that
  // stood inside the password is gone): the printed form is redacted again until nothing
  // changes, so it never shows what a reader of it would take for a password.
  std::string result = redact_once(url);
  for (int pass = 0; pass < 8; ++pass) {
    std::string again = redact_once(result);
    if (again == result) break;
    result = std::move(again);
  }
  return result;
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
