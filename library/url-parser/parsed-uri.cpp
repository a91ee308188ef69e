#include "url-parser/parsed-uri.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <list>
#include <string>
#include <string_view>
#include <utility>

namespace cloud::velkit::url_tools {

namespace {

// ASCII letters only: bytes from 0x80 up stay as they are.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

void lower_in_place(std::string& text) {
  for (char& c : text)
    c = lower(c);
}

// The characters on which a state acts; any other character is only collected, so a run
// of them is collected at once.
struct char_set {
  bool member[256] = {};
  constexpr explicit char_set(const char* chars) {
    for (; *chars != '\0'; ++chars)
      member[static_cast<unsigned char>(*chars)] = true;
  }
};

constexpr char_set start_acts_on("#./?:@[");
constexpr char_set authority_acts_on("#./:?@[");
constexpr char_set port_or_password_acts_on("#./?@");
constexpr char_set host_after_credentials_acts_on("#./:?[");
constexpr char_set ipv6_acts_on("]");
constexpr char_set port_acts_on("/?#");
constexpr char_set path_acts_on("/?#");
constexpr char_set query_acts_on("&;#");

// The end of the run of collected characters that starts at `from`.
std::size_t run_end(const std::string& text, std::size_t from, const char_set& acts_on) {
  while (from < text.size() && !acts_on.member[static_cast<unsigned char>(text[from])])
    ++from;
  return from;
}

void append_lower(std::string& to, const char* from, std::size_t count) {
  const std::size_t old_size = to.size();
  to.resize(old_size + count);
  char* out = to.data() + old_size;
  for (std::size_t i = 0; i < count; ++i)
    out[i] = lower(from[i]);
}

enum class state {
  start,                   // nothing seen yet but a possible scheme, user name or label
  authority,               // after "scheme://", a leading "/", "//" or "?", or a first "."
  port_or_password,        // after ":" in the authority: a port, or a password if "@" follows
  host_after_credentials,  // after "@"
  ipv6_literal,            // after "["
  port,                    // after the host of a bracketed or credentials-bearing authority
  path,
  query,
  anchor,
};

// Moves `from` (emptied) to the front or back of `to`, in a node of `spare` when there is one;
// the node's string keeps its storage when it is large enough.
void put(std::list<std::string>& to, bool front, std::string& from, std::list<std::string>& spare) {
  if (spare.empty()) {
    if (front) {
      to.push_front(std::move(from));
    } else {
      to.push_back(std::move(from));
    }
  } else {
    const auto node = spare.begin();
    to.splice(front ? to.begin() : to.end(), spare, node);
    node->assign(from);
  }
  from.clear();
}

// Every node of `from` goes to `spare`.
void recycle(std::list<std::string>& from, std::list<std::string>& spare) {
  spare.splice(spare.end(), from);
}

}  // namespace

parsed_uri::parsed_uri(std::string_view text) : uri_(text) {}

void parsed_uri::assign(std::string_view text) {
  uri_.assign(text.data(), text.size());
  ipv6_ = false;
  scheme_.clear();
  login_.clear();
  password_.clear();
  password_offset_ = 0;
  host_.clear();
  port_.clear();
  recycle(domains_, spare_);
  recycle(resources_, spare_);
  recycle(parameters_, spare_);
  anchor_.clear();
  www_dropped_ = false;
}

std::size_t parsed_uri::storage_size() const {
  std::size_t bytes = uri_.capacity() + scheme_.capacity() + login_.capacity() + password_.capacity() +
                      host_.capacity() + port_.capacity() + anchor_.capacity() + token_.capacity();
  for (const auto* list : {&domains_, &resources_, &parameters_, &spare_})
    for (const auto& text : *list)
      bytes += sizeof(text) + text.capacity();
  return bytes;
}

void parsed_uri::release_storage() {
  for (auto* text : {&uri_, &scheme_, &login_, &password_, &host_, &port_, &anchor_, &token_})
    std::string().swap(*text);
  for (auto* list : {&domains_, &resources_, &parameters_, &spare_})
    std::list<std::string>().swap(*list);
  ipv6_ = false;
  password_offset_ = 0;
  www_dropped_ = false;
}

std::string parsed_uri::full_host() const {
  if (!www_dropped_) return host_;
  std::string full("www");
  if (!domains_.empty()) full.append(".").append(host_);
  return full;
}

// One pass over the bytes with at most two characters of look-ahead. `token` collects the
// lower-cased text of the current label, segment or parameter. A character that its state
// only collects is handled with the run of such characters that it starts, which is the
// same as handling them one by one: only the run's final character can be the text's last.
void parsed_uri::parse() {
  const std::string& text = uri_;
  const std::size_t size = text.size();
  std::string& token = token_;
  token.clear();
  state at = state::start;

  const auto push_token = [&] { put(domains_, true, token, spare_); };
  const auto push_token_if_any = [&] {
    if (!token.empty()) push_token();
  };
  // The text after ":" was a port: a lone label before it becomes the host, case kept.
  const auto finish_port = [&] {
    if (domains_.empty()) put(domains_, false, login_, spare_);
    login_.clear();
    port_ = std::move(password_);
    password_.clear();
    token.clear();
  };
  // From the start state's ":": the raw text before it may be a user name or a lone host,
  // and `x` starts a password or a port.
  const auto credentials_entry = [&](std::size_t x_at, bool x_is_last) {
    login_ = std::move(scheme_);
    scheme_.clear();
    password_offset_ = x_at;
    password_.push_back(text[x_at]);
    if (x_is_last) {
      finish_port();
    } else {
      at = state::port_or_password;
    }
  };
  const auto enter_ipv6 = [&] {
    ipv6_ = true;
    at = state::ipv6_literal;
  };
  const auto append_segment = [&](std::list<std::string>& to) {
    if (!token.empty()) put(to, false, token, spare_);
  };

  // Collects the run that starts at `i` (raw into `raw` when given, lower-cased into the
  // token), leaves `i` on its final character and tells whether that is the text's last.
  const auto collect = [&](std::size_t& i, const char_set& acts_on, std::string* raw) {
    const std::size_t end = run_end(text, i, acts_on);
    if (raw != nullptr) raw->append(text, i, end - i);
    append_lower(token, text.data() + i, end - i);
    i = end - 1;
    return end == size;
  };

  for (std::size_t i = 0; i < size; ++i) {
    const char c = text[i];
    const bool last = i + 1 == size;
    switch (at) {
      case state::start:
        if (c == '#') {
          if (!token.empty()) {
            push_token();
            scheme_.clear();
          }
          at = state::anchor;
        } else if (c == '.') {
          if (!scheme_.empty()) {
            push_token();
            login_ = std::move(scheme_);
            scheme_.clear();
            login_.push_back('.');
          } else {
            login_.push_back('.');
            token.clear();
          }
          at = state::authority;
        } else if ((c == '/' || c == '?' || c == '@') && last) {
          // The raw text before it stays in `scheme`; the end step takes the token.
        } else if ((c == '/' || c == '?') && i == 0) {
          token.clear();
          if (text[i + 1] == '/') ++i;
          at = state::authority;
        } else if (c == '/' || c == '?') {
          lower_in_place(scheme_);
          put(domains_, true, scheme_, spare_);
          token.clear();
          at = c == '/' ? state::path : state::query;
        } else if (c == ':') {
          if (last) {
            // Nothing follows: the end step takes the token.
          } else if (i + 2 == size && text[i + 1] == '/') {
            ++i;
          } else if (text[i + 1] == '/' && text[i + 2] == '/') {
            lower_in_place(scheme_);
            token.clear();
            i += 2;
            at = state::authority;
          } else if (text[i + 1] == '/') {
            i += 2;
            credentials_entry(i, i + 1 == size);
          } else {
            i += 1;
            credentials_entry(i, i + 1 == size);
          }
        } else if (c == '@') {
          token.clear();
          login_ = std::move(scheme_);
          scheme_.clear();
          at = state::host_after_credentials;
        } else if (c == '[') {
          token.clear();
          enter_ipv6();
        } else if (collect(i, start_acts_on, &scheme_)) {
          scheme_.clear();
          push_token();
        }
        break;

      case state::authority:
        if (c == '#') {
          if (!token.empty()) {
            push_token();
            login_.clear();
          }
          at = state::anchor;
        } else if (c == '.') {
          push_token_if_any();
          if (last) {
            login_.clear();
          } else {
            login_.push_back('.');
          }
        } else if (c == '/') {
          login_.clear();
          push_token_if_any();
          at = state::path;
        } else if (c == ':') {
          push_token_if_any();
          password_offset_ = i + 1;
          at = state::port_or_password;
        } else if (c == '?') {
          login_.clear();
          push_token_if_any();
          at = state::query;
        } else if (c == '@') {
          token.clear();
          recycle(domains_, spare_);
          at = state::host_after_credentials;
        } else if (c == '[') {
          token.clear();
          enter_ipv6();
        } else if (collect(i, authority_acts_on, &login_)) {
          login_.clear();
          push_token();
        }
        break;

      case state::port_or_password:
        if (c == '#') {
          if (!token.empty()) finish_port();
          at = state::anchor;
        } else if (c == '.') {
          password_.push_back('.');
          push_token();  // even an empty label
        } else if (c == '/') {
          finish_port();
          at = state::path;
        } else if (c == '?') {
          finish_port();
          at = state::query;
        } else if (c == '@') {
          recycle(domains_, spare_);
          token.clear();
          at = state::host_after_credentials;
        } else if (collect(i, port_or_password_acts_on, &password_)) {
          finish_port();
        }
        break;

      case state::host_after_credentials:
        if (c == '#') {
          push_token_if_any();
          at = state::anchor;
        } else if (c == '.') {
          push_token_if_any();
        } else if (c == '/') {
          push_token_if_any();
          at = state::path;
        } else if (c == ':') {
          push_token_if_any();
          at = state::port;
        } else if (c == '?') {
          push_token_if_any();
          at = state::query;
        } else if (c == '[') {
          recycle(domains_, spare_);
          token.clear();
          enter_ipv6();
        } else {
          collect(i, host_after_credentials_acts_on, nullptr);
        }
        break;

      case state::ipv6_literal:
        if (last) {
          // The final character is not used: a closing "]" leaves the literal in the
          // token for the end step, and an unclosed literal loses it.
        } else if (c == ']') {
          put(domains_, false, token, spare_);
          const char next = text[++i];
          if (next == '#') {
            at = state::anchor;
          } else if (next == '/') {
            at = state::path;
          } else if (next == ':') {
            at = state::port;
          } else if (next == '?') {
            at = state::query;
          }
        } else {
          // Case kept; the text's last character is left for the test above.
          const std::size_t end = std::min(run_end(text, i, ipv6_acts_on), size - 1);
          token.append(text, i, end - i);
          i = end - 1;
        }
        break;

      case state::port:
        if (c == '/') {
          token.clear();
          at = state::path;
        } else if (c == '?') {
          token.clear();
          at = state::query;
        } else if (c == '#') {
          token.clear();
          at = state::anchor;
        } else {
          const std::size_t end = run_end(text, i, port_acts_on);
          port_.append(text, i, end - i);
          i = end - 1;
        }
        break;

      case state::path:
        if (c == '/' || c == '?' || c == '#') {
          append_segment(resources_);
          at = c == '/' ? state::path : c == '?' ? state::query : state::anchor;
        } else if (collect(i, path_acts_on, nullptr)) {
          append_segment(resources_);
        }
        break;

      case state::query:
        if (c == '&' || c == ';' || c == '#') {
          append_segment(parameters_);
          if (c == '#') at = state::anchor;
        } else if (collect(i, query_acts_on, nullptr)) {
          append_segment(parameters_);
        }
        break;

      case state::anchor:
        append_lower(anchor_, text.data() + i, size - i);
        i = size - 1;
        break;
    }
  }

  // End step.
  push_token_if_any();
  if (!domains_.empty() && domains_.back() == "www") {
    spare_.splice(spare_.end(), domains_, std::prev(domains_.end()));
    www_dropped_ = true;
  }
  for (auto label = domains_.rbegin(); label != domains_.rend(); ++label) {
    if (label != domains_.rbegin()) host_.push_back('.');
    host_ += *label;
  }
}

std::optional<std::pair<std::size_t, std::size_t>> password_span(std::string_view text) {
  // parse() keeps a password only when it leaves the port-or-password state at "@" or
  // "#", or when the text ends in "." there; any other exit makes the text a port. A text
  // with neither "@" nor "#" that does not end in "." has none, and is not parsed.
  const bool may_have_one = text.find_first_of("@#") != std::string_view::npos || (!text.empty() && text.back() == '.');
  if (!may_have_one) return std::nullopt;
  parsed_uri uri(text);
  uri.parse();
  if (uri.password().empty()) return std::nullopt;
  return std::make_pair(uri.password_offset(), uri.password().size());
}

}  // namespace cloud::velkit::url_tools
