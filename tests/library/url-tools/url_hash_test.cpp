// The URL key and the part hashes. Expected digests were computed apart from this code
// (printf '<bytes>' | md5sum), so a change of the hashed byte sequence, which is shared
// with the service, shows here.
#include "url-tools/url-hash.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "url-parser/parsed-uri.h"

namespace {

using cloud::velkit::url_tools::get_all_parts_hashes;
using cloud::velkit::url_tools::hash_url;
using cloud::velkit::url_tools::parsed_uri;
using digests = std::unordered_set<std::string>;

parsed_uri parse(const std::string& text) {
  parsed_uri uri(text);
  uri.parse();
  return uri;
}

TEST(UrlHash, KeysAndPartHashes) {
  struct hash_case {
    const char* text;
    const char* bytes;  // what is hashed, for the reader
    std::string key;
    digests parts;
  };
  const hash_case cases[] = {
      {"http://www.Alpha.Beta/a/b?x=1&y=2#Top",
       "beta.alpha/a/bx=1y=2",
       "3b1abb22ac6008bb2f6e10ce6df1506d",
       {"a11336fe193616d1dc2a429ffb7886f2", "df11eb631a459c556d117d8858a3a212", "183f3944470f7af4d549ffef3608b5fc",
        "6f2dc302a00831f3d3b2722337745ef6", "3b1abb22ac6008bb2f6e10ce6df1506d"}},
      {"", "", "d41d8cd98f00b204e9800998ecf8427e", {"d41d8cd98f00b204e9800998ecf8427e"}},
      {"http://192.168.0.1/x",
       "C0 A8 00 01 / x",
       "7cc63fa26d5d3c9414893a5e18ba2fdc",
       {"fdf0b6b4b562a3c3032ce2d6d603747b", "7cc63fa26d5d3c9414893a5e18ba2fdc"}},
      {"http://1.2.3.256", "256.3.2.1", "4be3fc4d6d56301f884a468c497941e3", {"4be3fc4d6d56301f884a468c497941e3"}},
      {"http://[::1]/",
       "the 16 bytes of ::1",
       "cf404dc806178c245b5b4fe2531e6d8c",
       {"cf404dc806178c245b5b4fe2531e6d8c"}},
      {"http://[zz]", "zz", "25ed1bcb423b0b7200f485fc5ff71c8e", {"25ed1bcb423b0b7200f485fc5ff71c8e"}},
      {"ftp://[2001:DB8::1]:21/file",
       "20 01 0D B8 0...0 01 / file",
       "edbbbd0dde543f04150b5b5937d3fcb6",
       {"39ab9b3749629b8f2c7ccf39226f680c", "edbbbd0dde543f04150b5b5937d3fcb6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text: ") + c.text + ", hashed: " + c.bytes);
    const parsed_uri uri = parse(c.text);
    EXPECT_EQ(hash_url(uri), c.key);
    EXPECT_EQ(get_all_parts_hashes(uri), c.parts);
  }
}

// Texts that differ only in what never enters the digest, or that hash the same bytes.
TEST(UrlHash, SameBytesSameKey) {
  // Parameters are joined without a separator: same key, other prefixes.
  EXPECT_EQ(hash_url(parse("http://a.b/c?x=1&y=2")), hash_url(parse("http://a.b/c?x=1y&=2")));
  EXPECT_NE(get_all_parts_hashes(parse("http://a.b/c?x=1&y=2")), get_all_parts_hashes(parse("http://a.b/c?x=1y&=2")));
  const std::pair<const char*, const char*> pairs[] = {
      {"http://a.b/Path?Q=V", "http://a.b/path?q=v"},
      {"http://a.b/c", "https://user:secret@a.b:8443/c#anchor"},
      {"http://www.a.b/c", "a.b/c"},
      {"http://A.B/c", "http://a.b/c"},
  };
  for (const auto& [one, other] : pairs) {
    SCOPED_TRACE(std::string(one) + " | " + other);
    EXPECT_EQ(hash_url(parse(one)), hash_url(parse(other)));
    EXPECT_EQ(get_all_parts_hashes(parse(one)), get_all_parts_hashes(parse(other)));
  }
  EXPECT_NE(hash_url(parse("http://a.b/c")), hash_url(parse("http://a.b/d")));
}

// The digest that verifies a cached verdict keeps apart the URLs whose keys coincide, and
// agrees where the key's equality is by design (case, www, scheme, credentials, port, anchor).
TEST(UrlHash, DigestSeparatesWhatTheKeyJoins) {
  using cloud::velkit::url_tools::digest_url;
  const std::pair<const char*, const char*> same_key_other_url[] = {
      {"http://bank.example?x", "http://bankx.example/"},
      {"http://h/a?b", "http://h/ab"},
      {"http://a.b/c?x=1&y=2", "http://a.b/c?x=1y&=2"},
  };
  for (const auto& [one, other] : same_key_other_url) {
    SCOPED_TRACE(std::string(one) + " | " + other);
    ASSERT_EQ(hash_url(parse(one)), hash_url(parse(other)));
    EXPECT_NE(digest_url(parse(one)), digest_url(parse(other)));
  }
  const std::pair<const char*, const char*> same_url[] = {
      {"http://a.b/Path?Q=V", "http://a.b/path?q=v"},
      {"http://a.b/c", "https://user:secret@a.b:8443/c#anchor"},
      {"http://www.a.b/c", "a.b/c"},
  };
  for (const auto& [one, other] : same_url) {
    SCOPED_TRACE(std::string(one) + " | " + other);
    EXPECT_EQ(digest_url(parse(one)), digest_url(parse(other)));
  }
}

// A host with a NUL byte is no address text, whatever inet_pton would make of its start.
TEST(UrlHash, HostWithNulIsNoAddress) {
  const std::string text = std::string("http://10.0.0.1") + '\0' + "x/";
  const parsed_uri uri = parse(text);
  ASSERT_EQ(uri.host().size(), 10u);
  EXPECT_NE(hash_url(uri), hash_url(parse("http://10.0.0.1/")));
}

// Random texts through parser and hasher, on several threads at once: the key is always
// among the part hashes, there are at most 1 + resources + parameters of them, and every
// digest is 32 lower-case hexadecimal characters.
TEST(UrlHash, RandomTextsOnSeveralThreads) {
  const std::string alphabet = std::string(":/?#@[].&;=wW") + "aZ0129f" + '\0' + "\xFF";
  std::vector<std::thread> threads;
  std::vector<std::string> failures(4);
  for (unsigned t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(7 + t);
      std::uniform_int_distribution<std::size_t> length(0, 48);
      std::uniform_int_distribution<std::size_t> character(0, alphabet.size() - 1);
      for (int round = 0; round < 3000 && failures[t].empty(); ++round) {
        std::string text;
        for (std::size_t i = length(random); i > 0; --i)
          text.push_back(alphabet[character(random)]);
        const parsed_uri uri = parse(text);
        const std::string key = hash_url(uri);
        const digests parts = get_all_parts_hashes(uri);
        bool well_formed = key.size() == 32 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
        if (!well_formed || parts.count(key) != 1 ||
            parts.size() > 1 + uri.resources().size() + uri.parameters().size() || hash_url(parse(text)) != key)
          failures[t] = text;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  for (const auto& failure : failures)
    EXPECT_TRUE(failure.empty()) << "text: " << failure;
}

}  // namespace
