// Decoding the service's replies: one table of bodies that fail, with the exact exception id
// and text a caller sees, and the accepted forms of every reply class.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "rest-client/query/response-data.h"

namespace {

using namespace cloud::velkit;

enum class kind { authorization, settings, check_url, check_detect, check_diff, error, payload, statistics };

// Maps a reply kind to a fresh, default-constructed reply object, so each table row decodes into
// clean state.
std::unique_ptr<base_response_data> make(kind k) {
  switch (k) {
    case kind::authorization:
      return std::make_unique<authorization_response_data>();
    case kind::settings:
      return std::make_unique<settings_response_data>();
    case kind::check_url:
      return std::make_unique<check_url_response_data>();
    case kind::check_detect:
      return std::make_unique<check_detect_response_data>();
    case kind::check_diff:
      return std::make_unique<check_diff_response_data>();
    case kind::error:
      return std::make_unique<error_response_data>();
    case kind::payload:
      return std::make_unique<payload_data_response>();
    case kind::statistics:
      return std::make_unique<statistics_response_data>();
  }
  // Reached only for a value outside the listed enumerators. The table never passes one.
  return nullptr;
}

// One body that must fail to decode for the given reply class, with the full exception text
// expected.
struct failure_case {
  kind reply;
  std::string body;
  std::string what;  // the exception's what(), whose id is part of it
};

// The parser's text for an empty body. It is shared because several reply classes must fail on ""
// in the same way.
const std::string empty_input =
    "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - unexpected "
    "end of input; expected '[', '{', or a literal";

// The table covers, in order: bodies that are not a single JSON text, documents that are not
// objects, null documents, and objects with missing or mistyped keys.
TEST(ResponseData, DecodingFailures) {
  const failure_case cases[] = {
      // Bodies that are not one JSON text.
      {kind::authorization, "", empty_input},
      {kind::payload, "", empty_input},
      {kind::check_url, "{",
       "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
       "parsing object key - unexpected end of input; expected string literal"},
      {kind::error, "{} {}",
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
       "parsing value - unexpected '{'; expected end of input"},
      {kind::check_url, R"({"white":1e400,"black":0})",
       "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {kind::check_detect, "/**/{}",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
       "while parsing value - invalid literal; last read: '/'"},
      // Documents that are neither an object nor null.
      {kind::check_url, "[]",
       "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
      {kind::authorization, "\"token\"",
       "[json.exception.type_error.305] cannot use operator[] with a string argument with string"},
      {kind::error, "500", "[json.exception.type_error.305] cannot use operator[] with a string argument with number"},
      {kind::payload, "true",
       "[json.exception.type_error.305] cannot use operator[] with a string argument with boolean"},
      // null: the first key of every JSON reply is missing.
      {kind::authorization, "null", "[json.exception.type_error.302] type must be string, but is null"},
      {kind::check_url, "null", "[json.exception.type_error.302] type must be number, but is null"},
      {kind::check_detect, "null", "[json.exception.type_error.302] type must be string, but is null"},
      {kind::check_diff, "null", "[json.exception.type_error.302] type must be boolean, but is null"},
      {kind::error, "null", "[json.exception.type_error.302] type must be string, but is null"},
      {kind::payload, "null", "[json.exception.type_error.302] type must be string, but is null"},
      {kind::statistics, "{}", "[json.exception.type_error.302] type must be string, but is null"},
      // Missing keys and wrong types.
      {kind::authorization, R"({"token":"t"})", "[json.exception.type_error.302] type must be number, but is null"},
      {kind::authorization, R"({"token":"t","expires_in":true})",
       "[json.exception.type_error.302] type must be number, but is boolean"},
      {kind::authorization, R"({"token":1,"expires_in":60})",
       "[json.exception.type_error.302] type must be string, but is number"},
      {kind::check_url, R"({"white":"1","black":1})",
       "[json.exception.type_error.302] type must be number, but is string"},
      {kind::check_url, R"({"white":1,"black":[1]})",
       "[json.exception.type_error.302] type must be number, but is array"},
      {kind::check_detect, R"({"name":"n","verdict":true})",
       "[json.exception.type_error.302] type must be number, but is boolean"},
      {kind::check_detect, R"({"name":null,"verdict":1})",
       "[json.exception.type_error.302] type must be string, but is null"},
      {kind::check_diff, R"({"full_clean_needed":1,"last_update_time":1,"changed_hashes":[]})",
       "[json.exception.type_error.302] type must be boolean, but is number"},
      {kind::check_diff, R"({"full_clean_needed":false,"last_update_time":false,"changed_hashes":[]})",
       "[json.exception.type_error.302] type must be number, but is boolean"},
      {kind::check_diff, R"({"full_clean_needed":false,"last_update_time":1,"changed_hashes":["a",1]})",
       "[json.exception.type_error.302] type must be string, but is number"},
      {kind::check_diff, R"({"full_clean_needed":false,"last_update_time":1,"changed_hashes":"a"})",
       "[json.exception.type_error.302] type must be array, but is string"},
      {kind::check_diff, R"({"full_clean_needed":false,"last_update_time":1})",
       "[json.exception.type_error.302] type must be array, but is null"},
      {kind::payload, R"({"message":"ok"})", "[json.exception.type_error.302] type must be string, but is null"},
      {kind::error, R"({"error":{"text":"x"}})", "[json.exception.type_error.302] type must be string, but is object"},
  };
  // Each row uses a new reply object from make(), so no earlier decode can affect the exception
  // text.
  for (const auto& c : cases) {
    const auto reply = make(c.reply);
    try {
      reply->set_response_data(c.body);
      ADD_FAILURE() << c.body << ": no exception";
    } catch (const nlohmann::json::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.what) << c.body;
    }
    // The raw body must be kept in response_data_ even when decoding throws, so it is stored
    // before parsing begins.
    EXPECT_EQ(reply->response_data_, c.body);
  }
}

// The parser quotes what it read last; in a malformed authenticate reply that is the token,
// which never reaches the exception's text. Position and description stay.
TEST(ResponseData, AMalformedLoginReplyKeepsTheTokenOutOfTheError) {
  // Each row is a malformed body containing a marker token, with the exact parse_error text
  // expected for it.
  const struct {
    std::string body;
    std::string what;
  } cases[] = {
      {R"({"token":"SECRET-1)",
       "[json.exception.parse_error.101] parse error at line 1, column 19: syntax error while parsing value - "
       "invalid string: missing closing quote"},
      {"{\n\"token\":\n\"SECRET-2\x01\"}",
       "[json.exception.parse_error.101] parse error at line 3, column 10: syntax error while parsing value - "
       "invalid string: control character U+0001 (SOH) must be escaped to \\u0001"},
      {R"({"token":"SECRET-3\q"})",
       "[json.exception.parse_error.101] parse error at line 1, column 20: syntax error while parsing value - "
       "invalid string: forbidden character after backslash"},
      {R"({"token":SECRET-4})",
       "[json.exception.parse_error.101] parse error at line 1, column 10: syntax error while parsing value - "
       "invalid literal"},
      // Without a quote of the body the text is the parser's own.
      {R"({"token":"SECRET-5"} {})",
       "[json.exception.parse_error.101] parse error at line 1, column 22: syntax error while parsing value - "
       "unexpected '{'; expected end of input"},
  };
  // Each row is decoded into its own authorization reply, and only parse_error is caught. Any
  // other exception type leaves the loop and fails the test.
  for (const auto& c : cases) {
    authorization_response_data reply;
    try {
      reply.set_response_data(c.body);
      ADD_FAILURE() << c.body << ": no exception";
    } catch (const nlohmann::json::parse_error& e) {
      EXPECT_EQ(std::string(e.what()), c.what) << c.body;
      // Apart from the exact match, this checks directly that the token text never appears in
      // what().
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    }
  }
}

// Covers how numbers and booleans are accepted and converted: booleans become 0 or 1, fractions
// are cut toward zero, and values are cut to their low 32 bits.
TEST(ResponseData, NumbersBooleansAndTheirRanges) {
  struct url_case {
    const char* body;
    std::uint64_t white;
    std::uint64_t black;
  };
  // For example, 4294967297 is 2^32 + 1, so only 1 remains. -2.5 is cut to -2, which as 32 bits
  // reads 4294967294.
  const url_case url_cases[] = {
      {R"({"white":true,"black":false})", 1, 0},
      {R"({"white":2.9,"black":4294967297})", 2, 1},                                     // truncated; low 32 bits
      {R"({"black":4294967295,"white":0,"unread":[{}],"message":"x"})", 0, 4294967295},  // no sign extension
      {R"({"white":-1,"black":-2.5})", 4294967295, 4294967294},
  };
  for (const auto& c : url_cases) {
    check_url_response_data reply;
    reply.set_response_data(c.body);
    EXPECT_EQ(reply.result().white, c.white) << c.body;
    EXPECT_EQ(reply.result().black, c.black) << c.body;
  }

  // A single reply object is decoded three times, and each call must replace the previous result
  // entirely.
  check_detect_response_data detect;
  detect.set_response_data(R"({"verdict":129.0,"name":"Trojan.Generic"})");
  // The float 129.0 must be accepted as an integer verdict and map to known_virus_program.
  EXPECT_EQ(detect.result().verdict, virus_type::known_virus_program);
  EXPECT_EQ(detect.result().name, "Trojan.Generic");
  // An empty name is accepted, and -1 must map to undefined.
  detect.set_response_data(R"({"verdict":-1,"name":""})");
  EXPECT_EQ(detect.result().verdict, virus_type::undefined);
  detect.set_response_data(R"({"verdict":18446744073709551615,"name":"x"})");
  EXPECT_EQ(static_cast<std::int64_t>(detect.result().verdict), -1);  // two's complement of the 64 bits

  struct lifetime_case {
    const char* body;
    std::chrono::nanoseconds lifetime;
  };
  // Lifetimes are given in whole seconds: 3600 seconds is 3.6e12 nanoseconds, and 59.9 is cut down
  // to 59 seconds.
  const lifetime_case lifetimes[] = {
      {R"({"token":"abc","expires_in":3600})", std::chrono::nanoseconds(3'600'000'000'000)},
      {R"({"token":"abc","expires_in":59.9})", std::chrono::seconds(59)},
      // Lifetimes beyond the nanosecond range saturate instead of wrapping.
      {R"({"token":"abc","expires_in":9223372036854775807})", std::chrono::nanoseconds::max()},
      {R"({"token":"abc","expires_in":1e300})", std::chrono::nanoseconds::max()},
      {R"({"token":"abc","expires_in":-9223372036854775808})", std::chrono::nanoseconds::min()},
  };
  // A fresh reply per row, with the token checked on every row, so a saturated lifetime still
  // leaves the token decoded.
  for (const auto& c : lifetimes) {
    authorization_response_data reply;
    reply.set_response_data(c.body);
    EXPECT_EQ(reply.token(), "abc") << c.body;
    EXPECT_EQ(reply.lifetime(), c.lifetime) << c.body;
  }
}

// Covers decodes that succeed for diff, error, payload and settings replies, plus the rule that a
// failed decode keeps what it decoded before the failure.
TEST(ResponseData, DiffErrorStatusAndSettingsReplies) {
  check_diff_response_data diff;
  diff.set_response_data(
      R"({"changed_hashes":["a","b"],"full_clean_needed":true,"last_update_time":18446744073709551615})");
  // The full 64-bit maximum last_update_time must decode without loss, and hashes must keep their
  // order.
  EXPECT_TRUE(diff.info().full_clean_needed);
  EXPECT_EQ(diff.info().last_update_time, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(diff.info().changed_hashes, (std::vector<std::string>{"a", "b"}));
  // The second decode must replace the hash list, not append to it, so an empty array leaves it
  // empty.
  diff.set_response_data(R"({"changed_hashes":[],"full_clean_needed":false,"last_update_time":7})");
  EXPECT_TRUE(diff.info().changed_hashes.empty());
  EXPECT_EQ(diff.info().last_update_time, 7u);

  error_response_data error;
  // Only "error" is read. The extra "message" key does not affect the result.
  error.set_response_data(R"({"error":"token expired","message":"ignored"})");
  EXPECT_EQ(error.error_msg(), "token expired");

  payload_data_response payload;
  // Whitespace around the document and around the colon is accepted.
  payload.set_response_data(" {\"status\" : \"ok\"}\n");
  EXPECT_EQ(payload.status(), "ok");

  // A failure keeps the members decoded before it.
  authorization_response_data login;
  // The token is decoded before the missing expires_in throws, and it stays set afterwards.
  EXPECT_THROW(login.set_response_data(R"({"token":"kept"})"), nlohmann::json::type_error);
  EXPECT_EQ(login.token(), "kept");

  // The settings reply is given non-JSON octets, with NULs, and must store them unchanged without
  // throwing.
  const std::string flatbuffer("\x10\0\0\0\0\0\xFF", 7);
  settings_response_data settings;
  settings.set_response_data(flatbuffer);
  EXPECT_EQ(settings.response_data_, flatbuffer);
}

}  // namespace
