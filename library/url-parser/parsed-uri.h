// The decomposition of a URL text into scheme, credentials, host, port, host labels, path
// segments, query parameters and anchor. The parse is lenient and total: every byte
// sequence, the empty one included, gives a decomposition; nothing is validated, decoded or
// rejected. The URL keys and part hashes are computed from these fields byte for byte, so
// the state machine in parsed-uri.cpp is a contract with the service's hashes.
//
// One thread builds and parses an object; afterwards its const accessors may be read from
// any number of threads. An object may be reused for another text (assign): it keeps the
// storage of its fields, so a thread that parses one URL after another into the same object
// allocates nothing once its storage has grown to the URLs' size.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace cloud::velkit::url_tools {

class parsed_uri {
 public:
  // An empty text, not parsed.
  parsed_uri() = default;
  // Keeps a copy of the text; every other field is empty until parse().
  explicit parsed_uri(std::string_view text);

  // Replaces the text by a copy of `text` and empties every field, as a new object of that
  // text would have them, keeping their storage.
  void assign(std::string_view text);

  // Fills the fields from the stored text in one pass. Fields are not cleared first: call
  // it once per text.
  void parse();

  // The bytes that the object's storage holds (an estimate), so that an owner that reuses
  // it can drop storage grown by a rare long URL.
  std::size_t storage_size() const;
  // Gives the storage back: the object is as a new one of an empty text.
  void release_storage();

  bool ipv6() const { return ipv6_; }
  std::string const& uri() const { return uri_; }
  std::string const& scheme() const { return scheme_; }
  std::string const& login() const { return login_; }
  std::string const& password() const { return password_; }
  // Where password() starts in uri(): it is the text's bytes from there, of its length.
  // Meaningful only when password() is not empty.
  std::size_t password_offset() const { return password_offset_; }
  // The labels of domains() from the back (left-most) to the front, joined with ".". A
  // left-most label "www" is not among them: the URL keys leave it out.
  std::string const& host() const { return host_; }
  // The host the URL names, as a name look-up needs it: host() with the left-most "www"
  // label that the parse left out put back ("www.example.com" for "http://www.Example.com",
  // "www" for "http://www"); host() itself when there was none. Built on each call.
  std::string full_host() const;
  // As written, not converted to a number.
  std::string const& port() const { return port_; }
  // The host's labels, right-most (top-level) first.
  std::list<std::string> const& domains() const { return domains_; }
  // Non-empty path segments, left to right, lower-cased.
  std::list<std::string> const& resources() const { return resources_; }
  // Non-empty query parameters, left to right, lower-cased, "name=value" kept whole.
  std::list<std::string> const& parameters() const { return parameters_; }
  std::string const& anchor() const { return anchor_; }

 private:
  bool ipv6_ = false;
  std::string uri_;
  std::string scheme_;
  std::string login_;
  std::string password_;
  std::size_t password_offset_ = 0;
  std::string host_;
  std::string port_;
  std::list<std::string> domains_;
  std::list<std::string> resources_;
  std::list<std::string> parameters_;
  std::string anchor_;
  // Whether the parse left a left-most "www" label out of domains_ and host_.
  bool www_dropped_ = false;
  // The parse's token, and list nodes taken out of the three lists by assign(), reused
  // before new ones are allocated.
  std::string token_;
  std::list<std::string> spare_;
};

// Where parse() would find a password in `text`: its offset and length, or no value when
// it finds none. The redaction of URLs in log lines hides at least this span.
std::optional<std::pair<std::size_t, std::size_t>> password_span(std::string_view text);

}  // namespace cloud::velkit::url_tools
