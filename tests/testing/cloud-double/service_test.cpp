/*
 * Unit tests that call the cloud double's service::handle directly with hand-built requests, with
 * no network in between. The helpers post and login build JSON POST requests and fetch a bearer
 * token from /ver1/authenticate, which every other query in these tests needs. Each test fills the
 * service's verdict tables, defaults, queued diff replies, settings bodies or path scenarios, then
 * compares the status and the parsed JSON of each reply. Further tests cover the settings
 * flatbuffer, reading server options from a scenario JSON document, and the recorder's JSON lines
 * with their redaction.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud-double/recorder.h"
#include "cloud-double/remote_settings.h"
#include "cloud-double/scenario_file.h"
#include "cloud-double/service.h"

namespace {

using cloud_double::request;
using cloud_double::service;
using json = nlohmann::json;

// Every request gets a JSON content-type header. The Authorization header is appended only for a
// non-empty token, so an empty token produces the request that gets 401 with "missing bearer
// token".
request post(const std::string& path, const std::string& body, const std::string& token = "") {
  request r{"POST", path, {{"content-type", "application/json"}}, body};
  if (!token.empty()) r.headers.emplace_back("authorization", "Bearer " + token);
  return r;
}

std::string login(service& svc) {
  // login checks the 200 with EXPECT rather than ASSERT because it returns a value; if the reply
  // has no token, parse or at("token") throws and ends the test.
  const auto r = svc.handle(post("/ver1/authenticate", R"({"client_id":"c"})"));
  EXPECT_EQ(r.status, 200);
  return json::parse(r.body).at("token").get<std::string>();
}

TEST(CloudDoubleService, AuthenticateIssuesATokenWithTheConfiguredLifetime) {
  service svc;
  // 61 seconds is not a default-looking number, so expires_in in the reply can only match if the
  // setting reached it.
  svc.set_token_lifetime(std::chrono::seconds(61));
  const auto r = svc.handle(post("/ver1/authenticate", R"({"client_id":"c","platform":"pt_linux"})"));
  ASSERT_EQ(r.status, 200);
  const auto body = json::parse(r.body);
  EXPECT_EQ(body.at("expires_in"), 61);
  const auto token = body.at("token").get<std::string>();
  // Only the token's length of 32 is checked, not which characters it uses.
  EXPECT_EQ(token.size(), 32u);
  // The fresh token must be accepted at once by another query.
  EXPECT_EQ(svc.handle(post("/ver1/checkURL", R"({"url":"u"})", token)).status, 200);
  // A second authentication must hand out a different token than the first.
  EXPECT_NE(login(svc), token);
}

TEST(CloudDoubleService, EveryOtherQueryNeedsALiveToken) {
  // Each row has a case name, a lambda that produces the token to send (it gets the service so it
  // can log in first), and the exact error text expected in the 401 body.
  struct row {
    const char* name;
    std::function<std::string(service&)> token;
    const char* error;
  } rows[] = {
      {"missing", [](service&) { return std::string(); }, "missing bearer token"},
      {"unknown", [](service&) { return std::string("nope"); }, "unknown bearer token"},
      {"revoked",
       [](service& s) {
         auto t = login(s);
         // Revoking right after login turns the token that was just issued into the revoked case.
         s.revoke_tokens();
         return t;
       },
       "bearer token revoked"},
      {"expired",
       [](service& s) {
         auto t = login(s);
         s.expire_tokens();
         return t;
       },
       "bearer token expired"},
  };
  // Every path is tried with every row, each on a fresh service, so a token from one case never
  // reaches another: 6 paths by 4 rows gives 24 checks.
  for (const auto& path : {"/ver1/settings", "/ver1/checkURL", "/ver1/checkDetect", "/ver1/checkDiff",
                           "/ver1/FlatData/threat_detect", "/ver1/statistics"}) {
    for (const auto& r : rows) {
      service svc;
      // r.token(svc) is evaluated before handle runs, so the login inside the revoked and expired
      // rows happens on the same service that is then queried.
      const auto reply = svc.handle(post(path, "{}", r.token(svc)));
      EXPECT_EQ(reply.status, 401) << path << " " << r.name;
      EXPECT_EQ(json::parse(reply.body), json({{"error", r.error}})) << path << " " << r.name;
    }
  }
  service svc;
  // Authentication needs no token but still answers 400 to a body that is not JSON.
  EXPECT_EQ(svc.handle(post("/ver1/authenticate", "not json")).status, 400);
  auto get = post("/ver1/authenticate", "{}");
  get.method = "GET";
  // A GET on a known path gives 405, so the method is checked as well as the path.
  EXPECT_EQ(svc.handle(get).status, 405);
  // The token is valid here, so the 404 can only come from the unknown path.
  EXPECT_EQ(svc.handle(post("/ver1/nothing", "{}", login(svc))).status, 404);
}

TEST(CloudDoubleService, ChecksAnswerFromTheTablesWithDefaults) {
  service svc;
  const auto token = login(svc);
  // An entry for this exact URL only; any other URL falls back to the default set on the next
  // line.
  svc.set_url_verdict("http://bad.example/", {0, 0x80000001});
  svc.set_default_url_verdict({4, 0});
  svc.set_detect_verdict("aabb", {"EICAR-Test", 3});
  svc.set_default_detect_verdict({"", 0});
  struct row {
    const char* path;
    const char* body;
    json expected;
  } rows[] = {
      {"/ver1/checkURL", R"({"url":"http://bad.example/","ip_list":[]})", {{"white", 0}, {"black", 0x80000001}}},
      {"/ver1/checkURL", R"({"url":"http://other/","ip_list":["1.2.3.4"]})", {{"white", 4}, {"black", 0}}},
      {"/ver1/checkDetect", R"({"hash":"aabb"})", {{"name", "EICAR-Test"}, {"verdict", 3}}},
      {"/ver1/checkDetect", R"({"hash":"ccdd"})", {{"name", ""}, {"verdict", 0}}},
  };
  // Rows 2 and 4 match no table entry and so show the defaults; row 2 also shows that a non-empty
  // ip_list does not change the URL lookup.
  for (const auto& r : rows) {
    const auto reply = svc.handle(post(r.path, r.body, token));
    EXPECT_EQ(reply.status, 200) << r.body;
    EXPECT_EQ(json::parse(reply.body), r.expected) << r.body;
  }
  // Each must give 400 on checkURL: an empty body, a JSON array instead of an object, a url that
  // is not a string, and an object with no url.
  for (const auto* bad : {"", "[1]", R"({"url":5})", R"({"hash":"x"})"}) {
    EXPECT_EQ(svc.handle(post("/ver1/checkURL", bad, token)).status, 400) << bad;
  }
}

TEST(CloudDoubleService, CheckDiffAnswersScriptedRepliesPerTypeThenNothingChanged) {
  service svc;
  const auto token = login(svc);
  // Two replies are queued for type url; each checkDiff of that type takes the next one, in order.
  svc.push_check_diff("url", {true, 77, {}});
  svc.push_check_diff("url", {false, 78, {"h1", "h2"}});
  // ask sends a checkDiff for the given type and previous update time, expects 200 and returns the
  // parsed body.
  const auto ask = [&](const char* type, std::uint64_t prev) {
    json req{{"diff_type", type}, {"prev_last_update_time", prev}};
    const auto reply = svc.handle(post("/ver1/checkDiff", req.dump(), token));
    EXPECT_EQ(reply.status, 200);
    return json::parse(reply.body);
  };
  // A type with nothing queued answers "nothing changed": no full clean, no hashes, and
  // last_update_time echoing the time sent, 5 here.
  EXPECT_EQ(ask("verdict", 5),
            json({{"full_clean_needed", false}, {"last_update_time", 5}, {"changed_hashes", json::array()}}));
  EXPECT_EQ(ask("url", 1),
            json({{"full_clean_needed", true}, {"last_update_time", 77}, {"changed_hashes", json::array()}}));
  // The second queued reply; after this the url queue is empty.
  EXPECT_EQ(ask("url", 77),
            json({{"full_clean_needed", false}, {"last_update_time", 78}, {"changed_hashes", {"h1", "h2"}}}));
  // With the queue used up, the echo must keep the largest unsigned 64-bit value intact, so the
  // time cannot be narrowed or pass through a signed type.
  EXPECT_EQ(ask("url", 18446744073709551615ull)["last_update_time"], 18446744073709551615ull);
}

TEST(CloudDoubleService, SettingsAndPayloads) {
  service svc;
  const auto token = login(svc);
  // Before any settings body is set, the settings query answers 200 with an empty body.
  auto reply = svc.handle(post("/ver1/settings", "", token));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  // The length 7 is given explicitly because the string holds NUL bytes, which the C-string
  // constructor would stop at.
  const std::string fb("\x10\0\0\0abc", 7);
  svc.set_settings_body(fb);
  reply = svc.handle(post("/ver1/settings", "", token));
  EXPECT_EQ(reply.body, fb);
  // The settings body is binary, so the reply is labelled octet-stream instead of JSON.
  EXPECT_EQ(reply.content_type, "application/octet-stream");

  // The payload holds 0x00 and 0xff bytes; the stored copy must match them exactly.
  const std::string bytes("\x01\x00\xff", 3);
  // The part of the path after the kind becomes the payload name, and the reply reports status
  // "ok" until set_payload_status changes it.
  EXPECT_EQ(svc.handle(post("/ver1/ProtoData/velkit.protocol.error_module.errors", bytes, token)).body,
            R"({"status":"ok"})");
  svc.set_payload_status("stored");
  EXPECT_EQ(svc.handle(post("/ver1/FlatData/threat_detect", "fb", token)).body, R"({"status":"stored"})");
  // Payloads are kept in arrival order, with kind and name taken from the path.
  const auto payloads = svc.payloads();
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0].kind, "ProtoData");
  EXPECT_EQ(payloads[0].name, "velkit.protocol.error_module.errors");
  EXPECT_EQ(payloads[0].body, bytes);
  EXPECT_EQ(payloads[1].kind, "FlatData");
  EXPECT_EQ(payloads[1].name, "threat_detect");
}

TEST(CloudDoubleService, ScenariosOverrideAPathForAsManyRequestsAsAsked) {
  using cloud_double::action;
  using cloud_double::path_scenario;
  service svc;
  const auto token = login(svc);
  const std::string url_body = R"({"url":"u"})";

  // status_only(500) replaces the answer with a 500 carrying an error object; times = 2 limits it
  // to two requests, after which the built-in handler answers with 200 again.
  auto s = path_scenario::status_only(500);
  s.times = 2;
  svc.set_scenario("/ver1/checkURL", s);
  for (int i = 0; i < 2; ++i) {
    const auto r = svc.handle(post("/ver1/checkURL", url_body, token));
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(json::parse(r.body).contains("error"));
  }
  EXPECT_EQ(svc.handle(post("/ver1/checkURL", url_body, token)).status, 200);

  path_scenario delayed;
  delayed.delay = std::chrono::milliseconds(250);
  delayed.act = action::goaway;
  // The path "*" matches any path. The body stays the built-in answer, and the reply carries the
  // delay and the action as fields for the transport to carry out.
  svc.set_scenario("*", delayed);
  auto r = svc.handle(post("/ver1/checkDetect", R"({"hash":"h"})", token));
  EXPECT_EQ(r.status, 200);  // the built-in answer, delayed and followed by the end of the connection
  EXPECT_EQ(json::parse(r.body)["verdict"], 0);
  EXPECT_EQ(r.delay, std::chrono::milliseconds(250));
  EXPECT_EQ(r.act, action::goaway);
  // Removes the catch-all so it does not affect the checks below.
  svc.clear_scenarios();

  // non_json answers a body that no JSON parser accepts; wrong_types answers the path's fields
  // with the wrong JSON types, here white as a string and black as an array.
  svc.set_scenario("/ver1/checkURL", path_scenario::non_json());
  EXPECT_FALSE(json::accept(svc.handle(post("/ver1/checkURL", url_body, token)).body));
  svc.set_scenario("/ver1/checkURL", path_scenario::wrong_types("/ver1/checkURL"));
  const auto wrong = json::parse(svc.handle(post("/ver1/checkURL", url_body, token)).body);
  EXPECT_TRUE(wrong["white"].is_string());
  EXPECT_TRUE(wrong["black"].is_array());
  // Scenarios also apply to authenticate, so a test can make login itself fail.
  svc.set_scenario("/ver1/authenticate", path_scenario::status_only(401));
  EXPECT_EQ(svc.handle(post("/ver1/authenticate", "{}")).status, 401);
}

// The settings reply as the library's settings hub will see it.
std::unique_ptr<cloud::settings::RemoteSettingsT> unpack_settings(const std::string& body) {
  // The buffer is verified before it is read, as the library's reader would do; EXPECT is used
  // because the function returns a value.
  flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  EXPECT_TRUE(cloud::settings::VerifyRemoteSettingsBuffer(verifier));
  // UnPack returns a newly allocated object tree, which the unique_ptr then owns.
  return std::unique_ptr<cloud::settings::RemoteSettingsT>(cloud::settings::GetRemoteSettings(body.data())->UnPack());
}

TEST(CloudDoubleService, SettingsReplyIsARemoteSettingsBufferOfTheGivenTables) {
  service svc;
  const auto token = login(svc);
  cloud::settings::RemoteSettingsT tables;
  // Only the websocket table is set; the connection table stays null and must come back absent, as
  // checked below.
  tables.websocket = std::make_unique<cloud::settings::WebSocketT>();
  tables.websocket->enable = false;
  tables.websocket->ping_period_s = 7;
  svc.set_remote_settings(tables);
  auto settings = unpack_settings(svc.handle(post("/ver1/settings", "", token)).body);
  ASSERT_TRUE(settings->websocket);
  EXPECT_FALSE(settings->websocket->enable);
  EXPECT_EQ(settings->websocket->ping_period_s, 7u);
  EXPECT_FALSE(settings->connection);

  // remote_settings_from_json builds the same kind of buffer from JSON; fields not given keep
  // their schema defaults, so enable comes back true.
  settings = unpack_settings(cloud_double::remote_settings_from_json(R"({"websocket": {"ping_period_s": 9}})"));
  ASSERT_TRUE(settings->websocket);
  EXPECT_EQ(settings->websocket->ping_period_s, 9u);
  EXPECT_TRUE(settings->websocket->enable);
  // An unknown field name throws instead of being ignored.
  EXPECT_THROW(cloud_double::remote_settings_from_json(R"({"websocket": {"no_such_field": 1}})"), std::runtime_error);
}

TEST(CloudDoubleScenarioFile, ReadsEndpointsAndRejectsUnknownKeys) {
  cloud_double::server_options options;
  // The first endpoint gives only a port and keeps the default TLS settings; the second sets every
  // TLS field and a mode.
  cloud_double::read_server_options(json::parse(R"({
      "threads": 3,
      "endpoints": [{"port": 0}, {"tls12_only": true, "client_cert": "request", "fingerprint": "abcdefgh",
                     "mode": "wrong_san"}]})"),
                                    options);
  EXPECT_EQ(options.threads, 3u);
  ASSERT_EQ(options.endpoints.size(), 2u);
  EXPECT_FALSE(options.endpoints[0].tls.tls12_only);
  EXPECT_TRUE(options.endpoints[1].tls.tls12_only);
  EXPECT_EQ(options.endpoints[1].tls.client_cert, cloud_double::client_cert_mode::request);
  EXPECT_EQ(options.endpoints[1].tls.required_fingerprint, "abcdefgh");
  EXPECT_EQ(options.endpoints[1].mode, cloud_double::endpoint_mode::wrong_san);

  // Each must throw scenario_error: a misspelt top-level key, a misspelt endpoint key, an empty
  // endpoint list, an unknown mode name, a string count, and numbers that are not integers or fall
  // outside their key's range, such as 4294967296 (2^32) or port 70000.
  for (const auto* bad : {R"({"endpoint": []})", R"({"endpoints": [{"prot": 1}]})", R"({"endpoints": []})",
                          R"({"endpoints": [{"mode": "maybe"}]})", R"({"threads": "two"})",
                          // Integer keys take integers of their range only.
                          R"({"threads": 2.5})", R"({"threads": 1e300})", R"({"threads": -1})",
                          R"({"max_concurrent_streams": 4294967296})", R"({"endpoints": [{"port": 70000}]})",
                          R"({"endpoints": [{"port": 443.0}]})"}) {
    // A fresh options object for each case, so a partial read from one case cannot affect the
    // next.
    cloud_double::server_options o;
    EXPECT_THROW(cloud_double::read_server_options(json::parse(bad), o), cloud_double::scenario_error) << bad;
  }
}

}  // namespace

namespace {

TEST(CloudDoubleRecorder, LinesRedactTheTokenAndKeepEveryOctet) {
  cloud_double::recorder rec;
  std::vector<std::string> lines;
  // The sink receives each recorded request as one JSON line, whether or not the request is also
  // kept.
  rec.set_line_sink([&](const std::string& line) { lines.push_back(line); });
  cloud_double::recorded_request r;
  // The fingerprint and the body hold bytes that are not valid UTF-8, to check that they are
  // written as numbers instead of text.
  r.connection.fingerprint_ext = std::string("\xff\x01", 2);
  r.req = post("/ver1/FlatData/threat_detect", std::string("\x80\x00z", 3), "secret-token");
  rec.add_request(r);
  // With retention off, later requests still go to the sink but are no longer kept in requests().
  rec.set_retention(false);
  rec.add_request(r);
  EXPECT_EQ(rec.requests().size(), 1u);  // the second was written out only
  ASSERT_EQ(lines.size(), 2u);
  const auto line = json::parse(lines[0]);
  EXPECT_EQ(lines[0].find("secret-token"), std::string::npos);
  // Headers are written as name and value pairs; index 1 is the authorization header that post
  // appends after content-type, with the token replaced.
  EXPECT_EQ(line["headers"][1], json({"authorization", "Bearer <redacted>"}));
  EXPECT_EQ(line["body"], json({0x80, 0, 'z'}));  // not UTF-8: the octets as numbers
  EXPECT_EQ(line["fingerprint_ext"], json({0xff, 1}));
  EXPECT_EQ(line["path"], "/ver1/FlatData/threat_detect");
}

}  // namespace
