// The library's one password redaction of URLs and its one endpoint form.
#include "common/urls.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "url-parser/parsed-uri.h"

namespace {

using cloud::velkit::urls::normalised_endpoint;
using cloud::velkit::urls::redact_password;

TEST(UrlRedaction, ThePasswordIsHiddenWhateverItHolds) {
  const struct {
    std::string url;
    std::string logged;
  } cases[] = {
      {"https://h.example:443", "https://h.example:443"},
      {"https://u:p@h.example:443/x", "https://u:<redacted>@h.example:443/x"},
      {"https://u@h.example:443", "https://u@h.example:443"},
      {"https://h.example/p?q=a:b@c", "https://h.example/p?q=a:b@c"},
      {"https://h.example?q=a:b@c", "https://h.example?q=a:b@c"},
      {"https://h.example#a:b@c", "https://h.example#a:b@c"},
      {"", ""},
      {"u:p@h.example:443", "u:<redacted>@h.example:443"},
      {"u:p@h.example/a://b:c@d", "u:<redacted>@h.example/a://b:c@d"},
      // After bytes that are no scheme, "://" still starts an authority.
      {std::string("\x12\0\0h\x0c\0(ttps://u:secret@host.invalid=1/path\0\xff", 44),
       std::string("\x12\0\0h\x0c\0(ttps://u:<redacted>@host.invalid=1/path\0\xff", 48)},
      // Separators and quotes inside the password do not end the authority.
      {"https://user:pa;ss@host", "https://user:<redacted>@host"},
      {"https://user:pa,ss@host:1/", "https://user:<redacted>@host:1/"},
      {"https://user:pa\"ss@host", "https://user:<redacted>@host"},
      {"https://user:pa\\\"ss@host", "https://user:<redacted>@host"},
      {"https://user:p a]s}s@host", "https://user:<redacted>@host"},
      {"https://user:p@ss@host", "https://user:<redacted>@host"},
      {"https://user:@host", "https://user:<redacted>@host"},
      {"https://:secret@host", "https://:<redacted>@host"},
      {"wss://b:2@y:2/z", "wss://b:<redacted>@y:2/z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redact_password(c.url), c.logged) << c.url;
}

// Whatever comes before the authority, the password that the URL parser reads is hidden:
// the parser finds one after blanks, control bytes, an odd or missing scheme, "//" and
// "http:/", and the printed form must not show it.
TEST(UrlRedaction, WhatTheParserReadsAsPasswordIsHiddenWhateverPrecedesIt) {
  const struct {
    std::string url;
    std::string logged;
  } cases[] = {
      {" http://u:pw@host/x", " http://u:<redacted>@host/x"},
      {"  \thttp://u:pw@host", "  \thttp://u:<redacted>@host"},
      {"\x01http://u:pw@host", "\x01http://u:<redacted>@host"},
      {"1http://u:pw@host", "1http://u:<redacted>@host"},
      {"//u:pw@host/p", "//u:<redacted>@host/p"},
      {"http:/u:pw@host/p", "http:/<redacted>@host/p"},
      {"h\xc3\xa9ttp://u:pw@host", "h\xc3\xa9ttp://u:<redacted>@host"},
      {"ht tp://u:pw@host", "ht tp://u:<redacted>@host"},
      {"?u:pw@host", "?u:<redacted>@host"},
      {"u.x:pw@host", "u.x:<redacted>@host"},
  };
  for (const auto& c : cases) {
    cloud::velkit::url_tools::parsed_uri parsed(c.url);
    parsed.parse();
    ASSERT_FALSE(parsed.password().empty()) << c.url;
    const std::string logged = redact_password(c.url);
    EXPECT_EQ(logged, c.logged) << c.url;
    EXPECT_EQ(logged.find(parsed.password()), std::string::npos) << c.url;
    EXPECT_EQ(redact_password(logged), logged) << c.url;
  }
}

// Hiding a password can change what the parser reads in the printed text (an "@" inside
// it is gone): the printed form is redacted again until it stands (found by fuzzing).
TEST(UrlRedaction, ThePrintedFormIsRedactedUntilItStands) {
  const char raw[] = "r\0\0\0,t\0S:#st.\x8b\xffn:@aQzPw9Secret@a@h";
  const std::string url(raw, sizeof raw - 1);
  const std::string logged = redact_password(url);
  EXPECT_EQ(logged.find("QzPw9Secret"), std::string::npos) << logged;
  EXPECT_EQ(redact_password(logged), logged);
}

// A text that may hold several URLs: the password of each one is hidden, wherever it stands
// (a list, a URL in another's path or query or anchor, after any separator); a single URL
// comes out as redact_password gives it.
TEST(UrlRedaction, EveryUrlOfATextIsRedacted) {
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"https://a:b@h1 https://u:pw@h2", "https://a:<redacted>@h1 https://u:<redacted>@h2"},
      {"https://h1/, https://u:pw@h2/", "https://h1/, https://u:<redacted>@h2/"},
      {"https://h/?u=https://a:pw@h2/", "https://h/?u=https://a:<redacted>@h2/"},
      {"https://h.example/p?q=a:b@c", "https://h.example/p?q=a:<redacted>@c"},
      {"u:p@h.example/a://b:c@d", "u:<redacted>@h.example/a://b:<redacted>@d"},
      {"https://h1/#x wss://u:p@ss@h2/", "https://h1/#x wss://u:<redacted>@h2/"},
      {"see https://h1/ and u:pw@h2;http:/pw@h3", "see https://h1/ and u:<redacted>@h2;http:/<redacted>@h3"},
      {"https://h1/x?y=1,//u:pw@h2", "https://h1/x?y=1,//u:<redacted>@h2"},
      // What the parser reads when a URL ends in "." before a blank or a comma.
      {"https://h1/ h2:pw., next", "https://h1/ h2:<redacted>, next"},
      // No password anywhere: as it is.
      {"https://h1:443/x, https://h2:8443/y?z=1:2#a:b", "https://h1:443/x, https://h2:8443/y?z=1:2#a:b"},
      {"1.0, 2.0; version: 1.2.3", "1.0, 2.0; version: 1.2.3"},
      {std::string(10000, ':') + "@", ":<redacted>@"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string logged = cloud::velkit::urls::redact_passwords(c.text);
    EXPECT_EQ(logged, c.logged) << c.text;
    EXPECT_EQ(cloud::velkit::urls::redact_passwords(logged), logged) << c.text;
  }
  for (const char* url :
       {"https://u:p@h.example:443/x", "https://user:p a]s}s@host", "https://user:p@ss@host", "https://user:@host",
        "http:/u:pw@host/p", " http://u:pw@host/x", "u.x:pw@host", "https://h.example:443", "h\xc3\xa9ttp://u:pw@host"})
    EXPECT_EQ(cloud::velkit::urls::redact_passwords(url), redact_password(url)) << url;
}

// Hiding a password can uncover another in the printed text: a delimiter that ended the
// password of an earlier ":" (or an authority) is gone, and that password now runs through
// the marker to an "@". The printed form is a fixed point however long such a chain is, and
// it takes one look at each byte (the chain of 100,000 is not redacted pass after pass).
TEST(UrlRedaction, EveryUrlRedactionIsAFixedPointWhateverItUncovers) {
  std::string chain;
  for (int i = 0; i < 100000; ++i)
    chain += ":?a";
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      // The fuzzer's 33 bytes: each pass used to uncover one more ":?a".
      {"u:?a:?a:?a:?a:?a:?a:?a:?a:?a:?a@h", "u:<redacted>@h"},
      {"u" + chain + "@h", "u:<redacted>@h"},
      {"u:#a:@a:?a@h, next", "u:<redacted>@h, next"},
      {"x:/?a:?a@h", "x:/<redacted>@h"},
      // A password that hides the "?" an authority ended at: the authority runs on.
      {"s://u:x:?y@h:1@g/p", "s://u:<redacted>@g/p"},
      {"u:@a.:?b@h", "u:<redacted>@h"},
      {"a:@h", "a:<redacted>@h"},
  };
  for (const auto& c : cases) {
    const std::string logged = cloud::velkit::urls::redact_passwords(c.text);
    EXPECT_EQ(logged, c.logged) << c.text.substr(0, 64);
    EXPECT_EQ(cloud::velkit::urls::redact_passwords(logged), logged) << c.text.substr(0, 64);
  }
}

// A long text is cut at 256 bytes of its redacted form, never inside a UTF-8 character or a
// marker, and the line says how much is left out; a marker that runs to the end leaves
// nothing out, and the text is shown whole.
TEST(LoggedText, CutsNeverInsideAMarkerAndCountsWhatIsLeftOut) {
  using cloud::velkit::urls::logged_text;
  const std::string a250(250, 'a');
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"short u:pw@h", "short u:<redacted>@h"},
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(257, 'a'), std::string(256, 'a') + "...(1 byte more)"},
      {std::string(300, 'a'), std::string(256, 'a') + "...(44 bytes more)"},
      {a250 + "\xc3\xa9\xc3\xa9\xc3\xa9" + "b", a250 + "\xc3\xa9\xc3\xa9\xc3\xa9" + "...(1 byte more)"},
      {a250 + "a\xc3\xa9\xc3\xa9\xc3\xa9", a250 + "a\xc3\xa9\xc3\xa9" + "...(2 bytes more)"},
      // The marker is cut at neither end.
      {a250 + " h:pw@h, tail", a250 + " h:<redacted>" + "...(8 bytes more)"},
      {a250 + " h:pw.", a250 + " h:<redacted>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(logged_text(c.text), c.logged) << c.text;
}

TEST(Endpoints, OnlyHttpsHostAndPortWithATrailingSlashDropped) {
  const struct {
    std::string text;
    std::optional<std::string> endpoint;
  } cases[] = {
      {"https://h.example:443", "https://h.example:443"},
      {"https://h.example", "https://h.example"},
      {"https://h.example:443/", "https://h.example:443"},
      {"https://localhost:1/", "https://localhost:1"},
      {"https://127.0.0.1:65535", "https://127.0.0.1:65535"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"https://[::1]", "https://[::1]"},
      {"http://h.example:443", std::nullopt},
      {"HTTPS://h.example:443", std::nullopt},
      {"ftp://h.example", std::nullopt},
      {"h.example:443", std::nullopt},
      {"https://", std::nullopt},
      {"https:///", std::nullopt},
      {"https://:443", std::nullopt},
      {"https://h.example:", std::nullopt},
      {"https://h.example:0", std::nullopt},
      {"https://h.example:65536", std::nullopt},
      {"https://h.example:443//", std::nullopt},
      {"https://h.example:443/ver1", std::nullopt},
      {"https://h.example/path/", std::nullopt},
      {"https://h.example?x", std::nullopt},
      {"https://h.example#x", std::nullopt},
      {"https://u:p@h.example", std::nullopt},
      {"https://h.example :443", std::nullopt},
      {" https://h.example", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://[zz::1]", std::nullopt},
      {"https://-h.example", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalised_endpoint(c.text), c.endpoint) << c.text;
}

}  // namespace
