// The exact POST bodies of every query: compact JSON with the keys in byte order, the key
// texts from the protocol schema, and the failures that keep a request from going out.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "rest-client/query/request-data.h"

namespace {

using namespace cloud::velkit;
using client_platforms::Platforms;

// The body is built by a factory, so each row gets a fresh object and no state is shared between
// rows.
struct golden_case {
  const char* what;
  std::function<std::unique_ptr<base_request_data>()> make;
  std::string expected;
};

// Each row builds one request and compares serialize() with the exact bytes expected. Objects have
// no spaces, keys appear in byte order, and strings and numbers are written as given.
TEST(RequestData, GoldenBodies) {
  const golden_case cases[] = {
      {"authenticate",
       [] {
         // Key order in the expected text is alphabetical, not the order of the constructor
         // arguments. For example, beta comes first although it is the last argument.
         return std::make_unique<authorization_request_data>("id-1", "Debian 12", "11.1.0", client_platforms::pt_linux,
                                                             false);
       },
       R"({"beta":false,"client_id":"id-1","lib_version_field":"11.1.0","platform":"pt_linux","system_info":"Debian 12"})"},
      {"authenticate, platform 10, beta",
       [] { return std::make_unique<authorization_request_data>("", "", "", static_cast<Platforms>(10), true); },
       R"({"beta":true,"client_id":"","lib_version_field":"","platform":"unknown","system_info":""})"},
      {"authenticate, negative platform",
       [] { return std::make_unique<authorization_request_data>("c", "s", "v", static_cast<Platforms>(-1), false); },
       R"({"beta":false,"client_id":"c","lib_version_field":"v","platform":"unknown","system_info":"s"})"},
      {"authenticate, cloud platform",
       [] { return std::make_unique<authorization_request_data>("c", "s", "v", client_platforms::pt_cloud, false); },
       R"({"beta":false,"client_id":"c","lib_version_field":"v","platform":"pt_cloud","system_info":"s"})"},
      {"settings", [] { return std::make_unique<settings_request_data>(); }, ""},
      {"checkURL, no addresses, no metadata",
       [] { return std::make_unique<check_url_request_data>("http://a.example/", std::vector<std::string>{}, ""); },
       R"({"ip_list":[],"url":"http://a.example/"})"},
      {"checkURL, addresses and one octet of metadata",
       [] {
         // The metadata is a string_view of length 1, because a plain "\0" literal would end at
         // the NUL and give empty metadata. Empty metadata leaves out the "metadata" key, as the
         // previous row shows.
         return std::make_unique<check_url_request_data>("http://a.example/p?q=\"1\"",
                                                         std::vector<std::string>{"192.0.2.1", "2001:db8::1"},
                                                         std::string_view("\0", 1));
       },
       R"({"ip_list":["192.0.2.1","2001:db8::1"],"metadata":"AA==","url":"http://a.example/p?q=\"1\""})"},
      {"checkURL, UTF-8 unchanged",
       [] {
         // The multi-byte UTF-8 sequence must pass through unescaped, and the metadata "abc" is
         // expected in base64 form.
         return std::make_unique<check_url_request_data>("http://b\xC3\xA9.example/", std::vector<std::string>{},
                                                         "abc");
       },
       "{\"ip_list\":[],\"metadata\":\"YWJj\",\"url\":\"http://b\xC3\xA9.example/\"}"},
      {"checkDetect",
       [] { return std::make_unique<check_detect_request_data>("3395856ce81f2b7382dee72602f798b642f14140"); },
       R"({"hash":"3395856ce81f2b7382dee72602f798b642f14140"})"},
      {"checkDiff, url, 0", [] { return std::make_unique<check_diff_request_data>(check_type::url, 0); },
       R"({"diff_type":"url","prev_last_update_time":0})"},
      {"checkDiff, detect, largest time",
       [] {
         // The full 64-bit maximum must print as all twenty digits, with no sign or rounding. The
         // detect type is written as "verdict", not "detect".
         return std::make_unique<check_diff_request_data>(check_type::detect,
                                                          std::numeric_limits<std::uint64_t>::max());
       },
       R"({"diff_type":"verdict","prev_last_update_time":18446744073709551615})"},
      {"payload octets unchanged",
       [] {
         // The explicit length of 4 keeps the leading NUL. A payload body is raw octets and is not
         // JSON-encoded, so invalid UTF-8 and an open brace come back unchanged.
         return std::make_unique<payload_data_request>(payload_type::flatbuffers, "threat_detect",
                                                       std::string("\0\xFF{x", 4));
       },
       std::string("\0\xFF{x", 4)},
      {"statistics document",
       [] {
         // The document is written with its keys sorted, so "a" comes before "b" even though "b"
         // was inserted first.
         return std::make_unique<statistics_request_data>(nlohmann::json{{"b", 1}, {"a", {true, nullptr}}});
       },
       R"({"a":[true,null],"b":1})"},
      {"raw", [] { return std::make_unique<raw_request_data>("as is {"); }, "as is {"},
      {"base", [] { return std::make_unique<base_request_data>(); }, "null"},
  };
  // Every row serializes twice, so serialize() must give the same bytes on a repeat call and must
  // not consume or change the request.
  for (const auto& c : cases) {
    const auto body = c.make();
    EXPECT_EQ(body->serialize(), c.expected) << c.what;
    EXPECT_EQ(body->serialize(), c.expected) << c.what << " (second call)";
  }
}

// Each row is a request whose serialize() must throw. Bad UTF-8 in any JSON string gives
// type_error 316, and a diff type outside the enumerators gives std::runtime_error.
TEST(RequestData, FailuresKeepTheRequestFromGoingOut) {
  struct failure_case {
    const char* what;
    std::function<std::unique_ptr<base_request_data>()> make;
    int json_id;  // 0: std::runtime_error
    std::string text;
  };
  const failure_case cases[] = {
      {"URL with 0xFF",
       [] { return std::make_unique<check_url_request_data>("http://a/\xFF", std::vector<std::string>{}, ""); }, 316,
       "[json.exception.type_error.316] invalid UTF-8 byte at index 9: 0xFF"},
      {"address ending inside a sequence",
       [] { return std::make_unique<check_url_request_data>("u", std::vector<std::string>{"1\xC3"}, ""); }, 316,
       "[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0xC3"},
      {"client id",
       [] { return std::make_unique<authorization_request_data>("\x80", "", "", client_platforms::pt_linux, false); },
       316, "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0x80"},
      {"hash", [] { return std::make_unique<check_detect_request_data>("\xFE"); }, 316,
       "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFE"},
      {"diff type 2", [] { return std::make_unique<check_diff_request_data>(static_cast<check_type>(2), 1); }, 0,
       "unknown diff request type 2"},
      {"diff type -1", [] { return std::make_unique<check_diff_request_data>(static_cast<check_type>(-1), 1); }, 0,
       "unknown diff request type -1"},
  };
  for (const auto& c : cases) {
    const auto body = c.make();
    // A request that cannot be encoded throws from serialize(), and this loop checks that it never
    // returns a body.
    try {
      body->serialize();
      // ADD_FAILURE records the miss and keeps looping, so one silent row does not hide the
      // others.
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const nlohmann::json::type_error& e) {
      EXPECT_EQ(e.id, c.json_id) << c.what;
      EXPECT_EQ(std::string(e.what()), c.text) << c.what;
    } catch (const std::runtime_error& e) {
      // This branch must only be reached by the rows marked 0, which are the diff-type rows.
      EXPECT_EQ(c.json_id, 0) << c.what;
      EXPECT_EQ(std::string(e.what()), c.text) << c.what;
    }
  }
  // The name lookup is public and static, and gives the same texts that appear in the checkDiff
  // bodies.
  EXPECT_EQ(check_diff_request_data::get_diff_type_name(check_type::url), "url");
  EXPECT_EQ(check_diff_request_data::get_diff_type_name(check_type::detect), "verdict");
}

// The statistics request takes ownership of the document by move. The payload request keeps the
// name and kind it was given.
TEST(RequestData, StatisticsRequestTakesTheDocumentOver) {
  nlohmann::json document{{"k", "v"}};
  statistics_request_data request(std::move(document));
  // The moved-from nlohmann::json is left null, which shows the constructor moved the document
  // instead of copying it.
  EXPECT_TRUE(document.is_null());
  EXPECT_EQ(request.serialize(), R"({"k":"v"})");

  payload_data_request payload(payload_type::protobuf, "name", "data");
  EXPECT_EQ(payload.name(), "name");
  EXPECT_EQ(payload.type(), payload_type::protobuf);
}

}  // namespace
