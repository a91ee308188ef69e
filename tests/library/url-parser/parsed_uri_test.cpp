// The URL parser: one table of texts and their decomposition (the keys computed from it
// are shared with the service, so every field is compared), and random and mutated texts
// that must parse without fault and the same way every time.
#include "url-parser/parsed-uri.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <list>
#include <random>
#include <string>
#include <vector>

namespace {

using cloud::velkit::url_tools::parsed_uri;
using texts = std::list<std::string>;

struct parse_case {
  std::string text;
  std::string scheme;
  std::string login;
  std::string password;
  std::string host;
  std::string port;
  texts domains;  // front (right-most label) first
  texts resources;
  texts parameters;
  std::string anchor;
  bool ipv6 = false;
};

parsed_uri parse(const std::string& text) {
  parsed_uri uri(text);
  uri.parse();
  return uri;
}

TEST(ParsedUri, Decomposition) {
  const parse_case cases[] = {
      // text, scheme, login, password, host, port, domains, resources, parameters, anchor, ipv6
      {"http://www.Alpha.Beta/a/b?x=1&y=2#Top",
       "http",
       "",
       "",
       "alpha.beta",
       "",
       {"beta", "alpha"},
       {"a", "b"},
       {"x=1", "y=2"},
       "top"},
      {"Alpha.BETA/Path/X", "", "", "", "alpha.beta", "", {"beta", "alpha"}, {"path", "x"}, {}, ""},
      {"ftp://[2001:DB8::1]:21/file", "ftp", "", "", "2001:DB8::1", "21", {"2001:DB8::1"}, {"file"}, {}, "", true},
      {"http://192.168.0.1:80", "http", "", "", "192.168.0.1", "80", {"1", "0", "168", "192"}, {}, {}, ""},
      {"localhost:8080/x", "", "", "", "localhost", "8080", {"localhost"}, {"x"}, {}, ""},
      {"user@intranet/x", "", "user", "", "intranet", "", {"intranet"}, {"x"}, {}, ""},
      {"//cdn.alpha.gamma/lib.js", "", "", "", "cdn.alpha.gamma", "", {"gamma", "alpha", "cdn"}, {"lib.js"}, {}, ""},
      {"http://Alpha.Beta:80/A?B=C#D", "http", "", "", "alpha.beta", "80", {"beta", "alpha"}, {"a"}, {"b=c"}, "d"},
      // Empty and nearly empty texts.
      {"", "", "", "", "", "", {}, {}, {}, ""},
      {"/", "", "", "", "", "", {}, {}, {}, ""},
      {"//", "", "", "", "", "", {}, {}, {}, ""},
      {"?", "", "", "", "", "", {}, {}, {}, ""},
      {"#", "", "", "", "", "", {}, {}, {}, ""},
      {"#x", "", "", "", "", "", {}, {}, {}, "x"},
      {"?/a.b", "", "", "", "a.b", "", {"b", "a"}, {}, {}, ""},
      // Only the left-most "www" goes.
      {"www.a.b", "", "", "", "a.b", "", {"b", "a"}, {}, {}, ""},
      {"http://WWW.x.y", "http", "", "", "x.y", "", {"y", "x"}, {}, {}, ""},
      {"http://www.www.y", "http", "", "", "www.y", "", {"y", "www"}, {}, {}, ""},
      {"www", "", "", "", "", "", {}, {}, {}, ""},
      {"http://www", "http", "", "", "", "", {}, {}, {}, ""},
      {"http://a.www", "http", "", "", "a.www", "", {"www", "a"}, {}, {}, ""},
      // Empty labels, segments and parameters are not stored.
      {"http://a..b", "http", "", "", "a.b", "", {"b", "a"}, {}, {}, ""},
      {"http://.a.b.", "http", "", "", "a.b", "", {"b", "a"}, {}, {}, ""},
      {"http://a.b//c/", "http", "", "", "a.b", "", {"b", "a"}, {"c"}, {}, ""},
      {"http://a.b/c?x=1&&y;", "http", "", "", "a.b", "", {"b", "a"}, {"c"}, {"x=1", "y"}, ""},
      {"http://a.b/c/?", "http", "", "", "a.b", "", {"b", "a"}, {"c"}, {}, ""},
      // No decoding; case rules are ASCII only.
      {"http://a.b/%41B", "http", "", "", "a.b", "", {"b", "a"}, {"%41b"}, {}, ""},
      {"HTTP://\xC3\x84G.De/\xC3\x9C?Q=\xC3\x9C",
       "http",
       "",
       "",
       "\xC3\x84g.de",
       "",
       {"de", "\xC3\x84g"},
       {"\xC3\x9C"},
       {"q=\xC3\x9C"},
       ""},
      // Anchors and queries.
      {"http://a.b#y?z", "http", "", "", "a.b", "", {"b", "a"}, {}, {}, "y?z"},
      {"http://a.b?x#y", "http", "", "", "a.b", "", {"b", "a"}, {}, {"x"}, "y"},
      {"http://a.b/c#Y/Z&W", "http", "", "", "a.b", "", {"b", "a"}, {"c"}, {}, "y/z&w"},
      // Credentials and ports.
      {"https://User:PassWord@Mail:8080/a/b/c?q=1;r=2#frag",
       "https",
       "User",
       "PassWord",
       "mail",
       "8080",
       {"mail"},
       {"a", "b", "c"},
       {"q=1", "r=2"},
       "frag"},
      {"user:Pass@Host/x", "", "user", "Pass", "host", "", {"host"}, {"x"}, {}, ""},
      {"http://u.v@intranet/", "http", "u.v", "", "intranet", "", {"intranet"}, {}, {}, ""},
      {"LocalHost:8080/x", "", "", "", "LocalHost", "8080", {"LocalHost"}, {"x"}, {}, ""},
      {"http://LocalHost:8080/x", "http", "", "", "localhost", "8080", {"localhost"}, {"x"}, {}, ""},
      {"host:8", "", "", "", "host", "8", {"host"}, {}, {}, ""},
      {"http://a@b@c/", "http", "a", "", "b@c", "", {"b@c"}, {}, {}, ""},
      // IPv6 literals keep their case; an unclosed one loses the text's last character.
      {"http://[::1", "http", "", "", "::", "", {"::"}, {}, {}, "", true},
      {"http://[::1]", "http", "", "", "::1", "", {"::1"}, {}, {}, "", true},
      {"http://[FE80::1]/", "http", "", "", "FE80::1", "", {"FE80::1"}, {}, {}, "", true},
      {"http://u:p@[fe80::1]:8080/x?y", "http", "u", "p", "fe80::1", "8080", {"fe80::1"}, {"x"}, {"y"}, "", true},
      // A final "/", ":", "?" or "@" in the start state leaves the raw text in `scheme`.
      {"ABC/", "ABC", "", "", "abc", "", {"abc"}, {}, {}, ""},
      {"ABC:", "ABC", "", "", "abc", "", {"abc"}, {}, {}, ""},
      {"ABC:/", "ABC", "", "", "abc", "", {"abc"}, {}, {}, ""},
      {"ABC@", "ABC", "", "", "abc", "", {"abc"}, {}, {}, ""},
      {"ABC/Def", "", "", "", "abc", "", {"abc"}, {"def"}, {}, ""},
  };
  // Each text parsed into a new object, and into one object reused for every text in turn
  // (first forwards, then backwards, so each follows a text of another shape).
  parsed_uri reused;
  const auto check = [&](const parse_case& c) {
    SCOPED_TRACE("text: " + c.text);
    reused.assign(c.text);
    reused.parse();
    for (const parsed_uri& uri : {parse(c.text), reused}) {
      EXPECT_EQ(uri.uri(), c.text);
      EXPECT_EQ(uri.scheme(), c.scheme);
      EXPECT_EQ(uri.login(), c.login);
      EXPECT_EQ(uri.password(), c.password);
      EXPECT_EQ(uri.host(), c.host);
      EXPECT_EQ(uri.port(), c.port);
      EXPECT_EQ(uri.domains(), c.domains);
      EXPECT_EQ(uri.resources(), c.resources);
      EXPECT_EQ(uri.parameters(), c.parameters);
      EXPECT_EQ(uri.anchor(), c.anchor);
      EXPECT_EQ(uri.ipv6(), c.ipv6);
    }
  };
  for (const auto& c : cases)
    check(c);
  for (auto c = std::rbegin(cases); c != std::rend(cases); ++c)
    check(*c);
}

// The key leaves a leading "www" out of host(); full_host() is the host the URL names, as a
// name look-up needs it: host() with that label put back, and nothing else changed.
TEST(ParsedUri, FullHostKeepsTheLeadingWwwThatTheKeyLeavesOut) {
  const struct {
    std::string text;
    std::string host;
    std::string full_host;
  } cases[] = {
      {"http://www.localhost/x", "localhost", "www.localhost"},
      {"http://www.Alpha.Beta/a/b?x=1&y=2#Top", "alpha.beta", "www.alpha.beta"},
      {"http://WWW.x.y", "x.y", "www.x.y"},
      {"www.a.b", "a.b", "www.a.b"},
      {"//www.cdn.a.b/lib.js", "cdn.a.b", "www.cdn.a.b"},
      {"http://www.www.y", "www.y", "www.www.y"},
      {"www", "", "www"},
      {"http://www", "", "www"},
      {"http://www/", "", "www"},
      {"www:8080/x", "", "www"},
      {"WWW:8080/x", "WWW", "WWW"},  // a lone label before a port keeps its case: no "www" to drop
      {"https://u:p@www.mail.example:8080/a", "mail.example", "www.mail.example"},
      {"http://u.v@www.intranet/", "intranet", "www.intranet"},
      {"http://[www]/", "", "www"},
      {"http://www..a.b", "a.b", "www.a.b"},
      // Nothing dropped: both are the same.
      {"http://a.www", "a.www", "a.www"},
      {"http://wwww.a.b", "wwww.a.b", "wwww.a.b"},
      {"http://a.b", "a.b", "a.b"},
      {"http://192.168.0.1:80", "192.168.0.1", "192.168.0.1"},
      {"ftp://[2001:DB8::1]:21/file", "2001:DB8::1", "2001:DB8::1"},
      {"", "", ""},
  };
  parsed_uri reused;
  const auto check = [&](const auto& c) {
    SCOPED_TRACE("text: " + c.text);
    reused.assign(c.text);
    reused.parse();
    for (const parsed_uri& uri : {parse(c.text), reused}) {
      EXPECT_EQ(uri.host(), c.host);
      EXPECT_EQ(uri.full_host(), c.full_host);
    }
  };
  for (const auto& c : cases)
    check(c);
  for (auto c = std::rbegin(cases); c != std::rend(cases); ++c)
    check(*c);
  reused.release_storage();
  EXPECT_EQ(reused.full_host(), "");
}

TEST(ParsedUri, ConstructionDoesNotParse) {
  const parsed_uri uri("http://a.b/c");
  EXPECT_EQ(uri.uri(), "http://a.b/c");
  EXPECT_TRUE(uri.host().empty());
  EXPECT_TRUE(uri.domains().empty());
  EXPECT_TRUE(uri.resources().empty());
}

// An object reused after a long text can give its storage back, and then parses as a new one.
TEST(ParsedUri, ReleasedStorageIsAsNew) {
  parsed_uri uri;
  uri.assign("http://a.example/" + std::string(100000, 'x') + "/y?" + std::string(50000, 'q'));
  uri.parse();
  EXPECT_GT(uri.storage_size(), 150000u);
  uri.release_storage();
  EXPECT_LT(uri.storage_size(), 1000u);
  EXPECT_TRUE(uri.uri().empty());
  EXPECT_TRUE(uri.resources().empty());
  uri.assign("http://www.Alpha.Beta/a/b?x=1&y=2#Top");
  uri.parse();
  EXPECT_EQ(uri.host(), "alpha.beta");
  EXPECT_EQ(uri.resources(), (texts{"a", "b"}));
  EXPECT_EQ(uri.parameters(), (texts{"x=1", "y=2"}));
}

// Texts rich in the characters the state machine turns on, random and mutated from real
// URLs: no fault (the sanitizers watch every read), and the same parts every time.
TEST(ParsedUri, RandomAndMutatedTextsParseTheSameEveryTime) {
  const std::string alphabet = std::string(":/?#@[].&;=%wW") + "aZ09" + '\0' + "\xC3\x80\xFF";
  const std::vector<std::string> seeds = {"http://www.Alpha.Beta/a/b?x=1&y=2#Top",
                                          "ftp://[2001:DB8::1]:21/file",
                                          "https://u:p@Mail:8080/a?q=1;r=2#f",
                                          "localhost:8080/x",
                                          "//cdn.a.b/lib.js",
                                          "user@intranet/x"};
  std::mt19937 random(20240611);
  parsed_uri reused;  // every text in turn, compared with a new object's parse
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    if (round % 2 == 0) {
      const std::size_t length = pick(40);
      for (std::size_t i = 0; i < length; ++i)
        text.push_back(alphabet[pick(alphabet.size())]);
    } else {
      text = seeds[pick(seeds.size())];
      for (std::size_t edits = pick(4) + 1; edits > 0; --edits) {
        const std::size_t at = pick(text.size() + 1);
        switch (pick(3)) {
          case 0:
            text.insert(at, 1, alphabet[pick(alphabet.size())]);
            break;
          case 1:
            if (at < text.size()) text.erase(at, 1);
            break;
          default:
            text = text.substr(0, at);
        }
      }
    }
    SCOPED_TRACE("text: " + text);
    const parsed_uri first = parse(text);
    const parsed_uri again = parse(text);
    reused.assign(text);
    reused.parse();
    for (const parsed_uri* second : {&again, static_cast<const parsed_uri*>(&reused)}) {
      ASSERT_EQ(first.uri(), second->uri());
      ASSERT_EQ(first.scheme(), second->scheme());
      ASSERT_EQ(first.login(), second->login());
      ASSERT_EQ(first.password(), second->password());
      ASSERT_EQ(first.password_offset(), second->password_offset());
      ASSERT_EQ(first.host(), second->host());
      ASSERT_EQ(first.full_host(), second->full_host());
      ASSERT_EQ(first.port(), second->port());
      ASSERT_EQ(first.domains(), second->domains());
      ASSERT_EQ(first.resources(), second->resources());
      ASSERT_EQ(first.parameters(), second->parameters());
      ASSERT_EQ(first.anchor(), second->anchor());
      ASSERT_EQ(first.ipv6(), second->ipv6());
    }
    // The host is always the labels from the left-most to the right-most.
    std::string joined;
    for (auto label = first.domains().rbegin(); label != first.domains().rend(); ++label)
      joined += (label == first.domains().rbegin() ? "" : ".") + *label;
    ASSERT_EQ(first.host(), joined);
    // The full host is the host, or the host behind the one "www" label the key left out.
    ASSERT_TRUE(first.full_host() == first.host() ||
                first.full_host() == (first.domains().empty() ? "www" : "www." + first.host()));
    for (const auto& segment : first.resources())
      ASSERT_FALSE(segment.empty());
    for (const auto& parameter : first.parameters())
      ASSERT_FALSE(parameter.empty());
  }
}

}  // namespace
