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

// The spans of redact_passwords' rules in a text, sorted by their start: the authority at
// the start of a text without a scheme and after every "://", in text order (each ends at or
// before the next "://"), and what the parser reads from the start; then what it reads from
// any other position, in order of the ":" they follow; merged in one pass.
std::vector<span> every_password_span(std::string_view text) {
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
  std::vector<span> spans(authorities.size() + passwords.size());
  std::merge(authorities.begin(), authorities.end(), passwords.begin(), passwords.end(), spans.begin(), by_begin);
  return spans;
}

// The spans (sorted by their start) as the runs of bytes they hide: spans that overlap or
// touch make one run, as print_hidden prints them. An empty span (the empty password of
// "u:@h") hides no byte and makes no run.
std::vector<span> runs_of(const std::vector<span>& spans) {
  std::vector<span> runs;
  for (const span& s : spans) {
    if (s.begin >= s.end) continue;
    if (!runs.empty() && s.begin <= runs.back().end) {
      runs.back().end = std::max(runs.back().end, s.end);
    } else {
      runs.push_back(s);
    }
  }
  return runs;
}

// The bytes that end a password the parser reads; all but "@" end an authority too.
bool is_delimiter(char c) {
  return c == '/' || c == '?' || c == '#' || c == '@';
}

// --- the printed form of redact_passwords is a fixed point ---------------------------------
// A hidden run prints as "<redacted>", which holds no byte that a rule acts on (no ":", no
// delimiter, no ".", no end of a URL): to the rules, a hidden byte is a neutral one, and a
// hidden password prints as a run that the rules find again as it is. Hiding can make the
// rules find more in the printed text only by hiding a delimiter: a password, or an
// authority, that ended there runs on. A "/" is never hidden (a password's first byte is the
// one after ":/", and an authority ends at "/"), so only a password's first byte ("?", "#",
// "@" after ":") and the "@" inside an authority are. The two closures below make the hidden
// bytes a set in whose printed form the rules find nothing new, each in one linear pass:
// first the passwords after every ":", then the authorities, whose ends only those passwords
// hide (an authority's own span holds no "/", "?" or "#", and a password whose end it hides
// is inside it or its first ":"'s own). No pass count is involved.

void hide(std::vector<char>& hidden, std::size_t begin, std::size_t end) {
  std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(begin), hidden.begin() + static_cast<std::ptrdiff_t>(end), 1);
}

// The password after every ":" that is not hidden, as the printed form shows it: it starts at
// the byte after the ":" (after ":/" when a single "/" follows), runs to the next delimiter
// that is not hidden, and is hidden when that is an "@" or a "#" right after a "." (to the
// delimiter), or else when a "." ends a URL in it (to that "."). A password only ever hides
// one delimiter, its first byte, and that is the stop of passwords of ":" before it: one
// sweep from the text's end meets every password after the ones it can change. The
// delimiters not hidden to the right of the sweep are a stack (the nearest on top), each
// with the last end of a URL after a "." in the gap behind it; a password that hides a
// delimiter joins the gaps on either side of it. What the sweep hides lies to the right of
// what it still looks at (a password starts after its ":"), but for the "." before a stop,
// which the stop's entry keeps: the runs are marked once the sweep is over, each byte once.
void close_over_passwords(std::string_view text, std::vector<char>& hidden) {
  const std::size_t n = text.size();
  struct stop {
    std::size_t at;       // a delimiter not hidden; n for the text's end
    std::size_t dot_end;  // after the last "." that ends a URL between it and the next stop; 0: none
    bool dot_before;      // a "." not hidden right before it
  };
  std::vector<stop> stops{{n, 0, false}};
  std::size_t dot_end = 0;  // the same for the gap between the sweep and the top stop
  std::vector<span> found;  // in the order of their ":", from the end
  const auto shown = [&](std::size_t i) { return i < n && hidden[i] == 0; };
  for (std::size_t i = n; i-- > 0;) {
    if (hidden[i] != 0) continue;
    const char c = text[i];
    if (is_delimiter(c)) {
      stops.push_back({i, dot_end, i > 0 && shown(i - 1) && text[i - 1] == '.'});
      dot_end = 0;
      continue;
    }
    if (c == '.') {
      // A byte after it that is hidden prints as "<": no end of a URL.
      if (dot_end == 0 && (i + 1 == n || (shown(i + 1) && ends_a_url(text[i + 1])))) dot_end = i + 1;
      continue;
    }
    if (c != ':' || i + 1 >= n) continue;
    // The first byte, the entry of the stop the password runs to, the end after a "." in
    // its gap, and whether the first byte is the stop on top (a delimiter it would hide).
    std::size_t first = i + 1;
    std::size_t to = stops.size() - 1;
    std::size_t dot = dot_end;
    if (shown(i + 1) && text[i + 1] == '/') {
      if (i + 2 >= n || (shown(i + 2) && text[i + 2] == '/')) continue;  // ":/" at the end, or "://"
      first = i + 2;
      dot = stops[to].dot_end;
      --to;
    }
    const bool first_is_stop = stops[to].at == first;
    if (first_is_stop) {
      dot = stops[to].dot_end;
      --to;
    }
    stop& at = stops[to];
    std::size_t end = 0;
    if (at.at < n && (text[at.at] == '@' || (text[at.at] == '#' && at.dot_before))) {
      end = at.at;
      at.dot_before = false;  // hidden now
    } else if (dot != 0) {
      end = dot;
    }
    if (end == 0) continue;
    found.push_back(span{first, end});
    if (first_is_stop) stops.erase(stops.begin() + static_cast<std::ptrdiff_t>(to) + 1);
    // Whatever ended a URL after a "." in the password's gap is hidden now.
    if (first == i + 1) {
      dot_end = 0;
    } else {
      stops.back().dot_end = 0;  // the "/" of ":/"
    }
  }
  std::reverse(found.begin(), found.end());
  for (const span& run : runs_of(found))
    hide(hidden, run.begin, run.end);
}

// The authority at the text's start and after every "://": from its first ":" that is not
// hidden to its last "@" that is not hidden, up to its first "/", "?" or "#" that is not
// hidden. Authorities do not overlap (each ends before the "/" of the next "://"), so each
// byte is looked at once. A "://" whose ":" a password hid is no "://" in the printed text;
// its authority is still hidden here, which hides no more than its own passwords.
void close_over_authorities(std::string_view text, std::vector<char>& hidden, std::vector<span>& empty) {
  const std::size_t n = text.size();
  std::size_t last_start = std::string_view::npos;
  const auto close = [&](std::size_t start) {
    if (start == last_start) return;
    last_start = start;
    std::size_t colon = std::string_view::npos;
    std::size_t at = std::string_view::npos;
    for (std::size_t i = start; i < n; ++i) {
      if (hidden[i] != 0) continue;
      const char c = text[i];
      if (c == '/' || c == '?' || c == '#') break;
      if (c == ':' && colon == std::string_view::npos) colon = i;
      if (c == '@') at = i;
    }
    if (colon == std::string_view::npos || at == std::string_view::npos || colon > at) return;
    if (colon + 1 == at) {
      empty.push_back(span{at, at});
    } else {
      hide(hidden, colon + 1, at);
    }
  };
  close(authority_start(text));
  for (std::size_t mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://", mark + 1))
    close(mark + 3);
}

// The hidden bytes as their runs, with the empty spans (sorted by their start) among them.
std::vector<span> spans_of(const std::vector<char>& hidden, const std::vector<span>& empty) {
  std::vector<span> runs;
  for (std::size_t i = 0; i < hidden.size(); ++i) {
    if (hidden[i] == 0) continue;
    if (!runs.empty() && runs.back().end == i) {
      ++runs.back().end;
    } else {
      runs.push_back(span{i, i + 1});
    }
  }
  std::vector<span> spans(runs.size() + empty.size());
  std::merge(runs.begin(), runs.end(), empty.begin(), empty.end(), spans.begin(),
             [](const span& x, const span& y) { return x.begin < y.begin; });
  return spans;
}

// One URL: a hidden span can change what the parser reads in the printed text (an "@" or
// ":" that stood inside the password is gone), so the printed form is redacted again until
// nothing changes. A pass that changes it hides one more byte of the URL at least, so this
// ends, and soon: the parser's password and the authorities' passwords start after one and
// the same first ":", and a later pass only lets them run on past what the earlier ones hid
// (a second change at most, in every text of up to nine bytes over ":/?#@. a").
std::string until_it_stands(std::string_view url) {
  std::string result = redact_once(url);
  for (;;) {
    std::string again = redact_once(result);
    if (again == result) return result;
    result = std::move(again);
  }
}

}  // namespace

std::string redact_password(std::string_view url) {
  return until_it_stands(url);
}

std::string redact_passwords(std::string_view text) {
  const std::vector<span> spans = every_password_span(text);
  if (spans.empty()) return std::string(text);
  // Most texts hide no delimiter: the first pass's printed form is the fixed point.
  const std::vector<span> runs = runs_of(spans);
  bool closes = false;
  for (const span& run : runs) {
    for (std::size_t i = run.begin; i < run.end && !closes; ++i)
      closes = is_delimiter(text[i]);
  }
  if (!closes) return print_hidden(text, spans);
  std::vector<char> hidden(text.size(), 0);
  for (const span& run : runs)
    hide(hidden, run.begin, run.end);
  // An empty password prints as the marker too; one that hidden bytes come to touch is
  // printed with them.
  std::vector<span> empty;
  for (const span& s : spans) {
    if (s.begin == s.end) empty.push_back(s);
  }
  close_over_passwords(text, hidden);
  close_over_authorities(text, hidden, empty);
  std::sort(empty.begin(), empty.end(), [](const span& x, const span& y) { return x.begin < y.begin; });
  return print_hidden(text, spans_of(hidden, empty));
}

std::string bytes_more(std::size_t left_out) {
  return "...(" + std::to_string(left_out) + (left_out == 1 ? " byte more)" : " bytes more)");
}

std::size_t character_cut(std::string_view text) {
  const std::size_t cut = max_logged_text_bytes;
  // Back to the start of a UTF-8 character that the cut would split.
  std::size_t start = cut;
  while (start > 0 && cut - start < 3 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80)
    --start;
  return start < cut && (static_cast<unsigned char>(text[start]) & 0xc0) == 0xc0 ? start : cut;
}

std::string logged_text(std::string_view text) {
  std::string shown = redact_passwords(text);
  if (shown.size() <= max_logged_text_bytes) return shown;
  std::size_t cut = character_cut(shown);
  // A marker that the cut would split is shown whole.
  for (std::size_t at = cut - (redaction_marker.size() - 1); at < cut; ++at) {
    if (shown.compare(at, redaction_marker.size(), redaction_marker) == 0) {
      cut = at + redaction_marker.size();
      break;
    }
  }
  // A marker at the very end: nothing is left out.
  if (cut >= shown.size()) return shown;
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
