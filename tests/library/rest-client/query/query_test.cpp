// What each query type says about its call: path, version, method, token need and body,
// and how payload queries are named by their kind.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "rest-client/query/query.h"

namespace {

using namespace cloud::velkit;

// One expectation row: the query under test, the path it must report, whether it needs a token,
// and its exact body.
struct query_case {
  std::shared_ptr<query_iface> query;
  std::string path;
  bool need_token;
  std::string payload;
};

// Each case builds one query and states the path, token need and exact body it must report. Every
// case is built with post and version 1, and none sets an endpoint.
TEST(Query, EveryQueryType) {
  const query_case cases[] = {
      {std::make_shared<authorization_query>(
           "authenticate", method_enum::post, version_enum::ver1, false,
           authorization_request_data("c", "s", "11.1.0", client_platforms::pt_linux, false)),
       "/authenticate", false,
       R"({"beta":false,"client_id":"c","lib_version_field":"11.1.0","platform":"pt_linux","system_info":"s"})"},
      {std::make_shared<settings_query>("settings", method_enum::post, version_enum::ver1, true,
                                        settings_request_data()),
       "/settings", true, ""},
      {std::make_shared<statistics_query>("statistics", method_enum::post, version_enum::ver1, true,
                                          statistics_request_data(nlohmann::json{{"a", 1}})),
       "/statistics", true, R"({"a":1})"},
      {std::make_shared<check_url_query>("checkURL", method_enum::post, version_enum::ver1, true,
                                         check_url_request_data("u", {}, "")),
       "/checkURL", true, R"({"ip_list":[],"url":"u"})"},
      {std::make_shared<check_detect_query>("checkDetect", method_enum::post, version_enum::ver1, true,
                                            check_detect_request_data("h")),
       "/checkDetect", true, R"({"hash":"h"})"},
      {std::make_shared<check_diff_query>("checkDiff", method_enum::post, version_enum::ver1, true,
                                          check_diff_request_data(check_type::url, 5)),
       "/checkDiff", true, R"({"diff_type":"url","prev_last_update_time":5})"},
      {query_factory().create_payload_query(
           payload_data_request(payload_type::protobuf, "velkit.protocol.velkit_statistics.statistics", "\x08\x01")),
       "/ProtoData/velkit.protocol.velkit_statistics.statistics", true, "\x08\x01"},
      {query_factory().create_payload_query(payload_data_request(payload_type::flatbuffers, "message_batch", "fb")),
       "/FlatData/message_batch", true, "fb"},
      {query_factory().create_payload_query(payload_data_request(payload_type::flatbuffers, "", "")), "/FlatData/",
       true, ""},
  };
  // The version, method and endpoint checks are the same for every row, so the path is streamed
  // after them to name the failing row.
  for (const auto& c : cases) {
    EXPECT_EQ(c.query->path(), c.path);
    // Version 1 is expected to render as "/ver1" with its leading slash, and path() is expected
    // without the version.
    EXPECT_EQ(c.query->version(), "/ver1") << c.path;
    EXPECT_EQ(c.query->method(), "post") << c.path;
    EXPECT_EQ(c.query->need_token(), c.need_token) << c.path;
    EXPECT_EQ(c.query->payload(), c.payload) << c.path;
    // No case calls set_endpoint, so every query must start with an empty endpoint.
    EXPECT_EQ(c.query->endpoint(), "") << c.path;
  }
}

// The check_url query here is built with get, to show that the method comes from the constructor
// argument and not from the query type.
TEST(Query, EndpointAndReply) {
  auto query = std::make_shared<check_url_query>("checkURL", method_enum::get, version_enum::ver1, true,
                                                 check_url_request_data("u", {}, ""));
  EXPECT_EQ(query->method(), "get");
  // The endpoint is kept exactly as given, scheme and port included.
  query->set_endpoint("https://localhost:8443");
  EXPECT_EQ(query->endpoint(), "https://localhost:8443");
  // The reply object belongs to the query and is reached through response(). The body set here is
  // decoded in place.
  query->response().set_response_data(R"({"white":1,"black":3})");
  // For a reply with white 1 and black 3, the expected verdict is 2.
  EXPECT_EQ(query->response().result().verdict(), 2u);
}

// The factory is expected to refuse a payload kind outside the named enumerators, and to report
// the kind's number in the text.
TEST(Query, UnknownPayloadKindIsRefused) {
  try {
    // The cast forces the value 2, which no case above uses, past the enum's named values.
    query_factory().create_payload_query(payload_data_request(static_cast<payload_type>(2), "x", ""));
    // This line is reached only if the factory returns instead of throwing.
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown payload type: 2");
  }
}

}  // namespace
