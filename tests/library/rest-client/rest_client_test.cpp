// The REST client against the cloud double over HTTP/2 and mutual TLS: every query type,
// the exact header lines, the token and time-out read per query, status mapping, transport
// failures, and the log at the trace level without the bearer token.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/exceptions.h"
#include "common/utils.h"
#include "metrics/report_lookup.h"
#include "rest-client/query/query.h"
#include "rest_fixture.h"
#include "wait_for.h"

namespace {

using namespace rest_test;
namespace velkit = cloud::velkit;

std::shared_ptr<velkit::check_url_query> url_query(const std::string& url = "http://example.com/") {
  return std::make_shared<velkit::check_url_query>("checkURL", velkit::method_enum::post, velkit::version_enum::ver1,
                                                   true, velkit::check_url_request_data(url, {}, ""));
}

// Headers of a recorded request without the HTTP/2 pseudo headers.
std::vector<std::pair<std::string, std::string>> plain_headers(const cloud_double::request& req) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : req.headers)
    if (!h.first.starts_with(":")) out.push_back(h);
  return out;
}

class rest_client_test : public rest_fixture {
 protected:
  std::vector<cloud_double::recorded_request> requests() { return server_.recording().requests(); }
};

TEST_F(rest_client_test, EveryQueryTypeIsSentAndDecoded) {
  using namespace velkit;
  server_.behaviour().set_url_verdict("http://bad.example/", {1, 0x80000003});
  server_.behaviour().set_detect_verdict("abc", {"Eicar", 3});
  server_.behaviour().push_check_diff("url", {true, 77, {"h1", "h2"}});
  server_.behaviour().set_settings_body(std::string("fb\0settings", 11));

  auto auth = std::make_shared<authorization_query>(
      "authenticate", method_enum::post, version_enum::ver1, false,
      authorization_request_data("id", "linux", "11.1.0", client_platforms::Platforms::pt_linux, false));
  client_.send(auth);
  EXPECT_FALSE(auth->response().token().empty());
  EXPECT_EQ(auth->response().lifetime(), std::chrono::hours(1));

  auto url = url_query("http://bad.example/");
  client_.send(url);
  EXPECT_EQ(url->response().result().white, 1u);
  EXPECT_EQ(url->response().result().black, 0x80000003u);
  EXPECT_EQ(url->endpoint(), server_.url());

  auto detect = std::make_shared<check_detect_query>("checkDetect", method_enum::post, version_enum::ver1, true,
                                                     check_detect_request_data("abc"));
  client_.send(detect);
  EXPECT_EQ(detect->response().result().name, "Eicar");

  auto diff = std::make_shared<check_diff_query>("checkDiff", method_enum::post, version_enum::ver1, true,
                                                 check_diff_request_data(check_type::url, 5));
  client_.send(diff);
  EXPECT_TRUE(diff->response().info().full_clean_needed);
  EXPECT_EQ(diff->response().info().changed_hashes, (std::vector<std::string>{"h1", "h2"}));

  auto settings = std::make_shared<settings_query>("settings", method_enum::post, version_enum::ver1, true,
                                                   settings_request_data());
  client_.send(settings);
  EXPECT_EQ(settings->response().response_data_, std::string("fb\0settings", 11));

  auto stats = std::make_shared<statistics_query>("statistics", method_enum::post, version_enum::ver1, true,
                                                  statistics_request_data(nlohmann::json{{"interval_s", 60}}));
  client_.send(stats);
  EXPECT_EQ(stats->response().status(), "ok");

  const std::string bytes("\0\1proto\0bytes\0", 14);
  auto payload = query_factory().create_payload_query(payload_data_request(payload_type::protobuf, "errors", bytes));
  client_.send(payload);
  EXPECT_EQ(payload->response().status(), "ok");
  ASSERT_EQ(server_.behaviour().payloads().size(), 1u);
  EXPECT_EQ(server_.behaviour().payloads()[0].kind, "ProtoData");
  EXPECT_EQ(server_.behaviour().payloads()[0].name, "errors");
  EXPECT_EQ(server_.behaviour().payloads()[0].body, bytes);

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 7u);
  const std::vector<std::string> paths = {"/ver1/authenticate",    "/ver1/checkURL", "/ver1/checkDetect",
                                          "/ver1/checkDiff",       "/ver1/settings", "/ver1/statistics",
                                          "/ver1/ProtoData/errors"};
  const std::vector<std::string> bodies = {
      auth->payload(),  url->payload(), detect->payload(), diff->payload(), settings->payload(),
      stats->payload(), bytes};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].req.method, "POST");
    EXPECT_EQ(seen[i].req.path, paths[i]);
    EXPECT_EQ(seen[i].req.body, bodies[i]) << paths[i];
    EXPECT_EQ(seen[i].connection.alpn, "h2");
    EXPECT_EQ(seen[i].connection.fingerprint_ext, pki_.fingerprint);
  }
  // One HTTP/2 connection carries them all.
  EXPECT_EQ(server_.recording().connections().size(), 1u);
}

TEST_F(rest_client_test, HeaderLinesAreExactlyTheDesignedOnes) {
  auto login = std::make_shared<velkit::authorization_query>(
      "authenticate", velkit::method_enum::post, velkit::version_enum::ver1, false,
      velkit::authorization_request_data("id", "linux", "11.1.0", client_platforms::Platforms::pt_linux, false));
  client_.send(login);
  auto settings = std::make_shared<velkit::settings_query>(
      "settings", velkit::method_enum::post, velkit::version_enum::ver1, true, velkit::settings_request_data());
  client_.send(settings);

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  using headers = std::vector<std::pair<std::string, std::string>>;
  const headers common = {{"accept", "application/json"}, {"content-type", "application/json"}, {"charset", "utf-8"}};
  headers with_token = common;
  with_token.emplace_back("authorization", std::string("Bearer ") + token);
  headers login_seen = plain_headers(seen[0].req);
  headers settings_seen = plain_headers(seen[1].req);
  // libcurl adds the body length; everything else is ours, in our order.
  const auto length_of = [](headers& h) {
    const auto it = std::find_if(h.begin(), h.end(), [](const auto& p) { return p.first == "content-length"; });
    std::string value = it == h.end() ? "missing" : it->second;
    if (it != h.end()) h.erase(it);
    return value;
  };
  EXPECT_EQ(length_of(login_seen), std::to_string(login->payload().size()));
  EXPECT_EQ(length_of(settings_seen), "0");
  EXPECT_EQ(login_seen, common);
  EXPECT_EQ(settings_seen, with_token);
  EXPECT_EQ(seen[1].req.body, "");
}

TEST_F(rest_client_test, TokenAndTimeoutAreReadAnewForEveryQuery) {
  client_.send(url_query());
  server_.behaviour().add_token("second-token", std::chrono::hours(1));
  set_token("second-token");
  client_.send(url_query());

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(*seen[0].req.header("authorization"), std::string("Bearer ") + token);
  EXPECT_EQ(*seen[1].req.header("authorization"), "Bearer second-token");

  // The transfer's own limit equals the wait, so to see the wait end first the query must
  // not start: 32 stalled transfers fill every place of the requester.
  auto requester = make_requester();
  auto& direct = *requester;
  client_.exchange_requester(std::move(requester));
  cloud_double::path_scenario stall;
  stall.act = cloud_double::action::stall;
  server_.behaviour().set_scenario("/ver1/checkDetect", stall);
  std::vector<std::future<velkit::libcurl_response>> blockers;
  for (int i = 0; i < 32; ++i) {
    // Far longer than the test runs, so no place frees up on a slow machine.
    auto request = make_request("/ver1/checkDetect", R"({"hash":"abc"})", 60000);
    blockers.push_back(request.promise.get_future());
    direct.async_send(std::move(request));
  }
  ASSERT_TRUE(testing_support::wait_for([&] { return requests().size() == 2 + 32; }));

  // The next query waits only the new time-out; with 0 the wait ends at once.
  for (const std::uint32_t timeout : {150u, 0u}) {
    set_http_timeout(timeout);
    try {
      client_.send(url_query());
      ADD_FAILURE() << "a query that never started returned";
    } catch (const velkit::http_timeout_exceeded_exception& e) {
      EXPECT_EQ(e.what(), "http timeout of " + std::to_string(timeout) + "ms exceeded for /checkURL");
    }
  }
  const auto report = metric_->collect();
  EXPECT_EQ(
      metric_test::hits(metric_test::at(report, server_.url(), "/ver1/checkURL", "generic_error"), "http timeout"), 2);
}

TEST_F(rest_client_test, OnlyStatus200Succeeds) {
  struct status_case {
    int status;
    std::string body;
    std::string text;
  };
  const std::vector<status_case> cases = {
      {401, R"({"error":"bearer token expired"})", "response is not 200 (401): bearer token expired"},
      {401, "", "response is not 200 (401): malfored error msg: "},
      {500, "oops", "response is not 200 (500): malfored error msg: oops"},
      {500, R"({"message":"no error key"})",
       R"(response is not 200 (500): malfored error msg: {"message":"no error key"})"},
  };
  for (const auto& c : cases) {
    cloud_double::path_scenario scenario;
    scenario.status = c.status;
    scenario.body = c.body;
    server_.behaviour().set_scenario("/ver1/checkURL", scenario);
    auto query = url_query();
    try {
      client_.send(query);
      ADD_FAILURE() << "status " << c.status << " succeeded";
    } catch (const velkit::response_code_error& e) {
      EXPECT_EQ(e.what(), c.text);
      EXPECT_EQ(e.rc(), c.status);
    }
    EXPECT_EQ(query->response().response_data_, "") << "the reply stays as it was built";
    const auto report = metric_->collect();
    EXPECT_EQ(
        metric_test::hits(
            metric_test::at(report, server_.url(), "/ver1/checkURL", "rest_error", std::to_string(c.status)), c.body),
        1)
        << c.text;
  }
  // A 200 whose body the reply cannot decode: the decoding exception.
  server_.behaviour().set_scenario("/ver1/checkURL", cloud_double::path_scenario::non_json());
  EXPECT_THROW(client_.send(url_query()), nlohmann::json::parse_error);
}

// Endpoints reach a transfer only as "https://host[:port]": a trailing "/" entering through
// the settings or the client never makes "//ver1", anything else is refused where it enters.
TEST_F(rest_client_test, EndpointsTakeOnlyTheirOneForm) {
  ASSERT_EQ(settings_->add_endpoint((server_.url() + "/").c_str()), 0);
  const std::string stored = settings_->get<cloud::settings::ConnectionT>().endpoints.back();
  EXPECT_EQ(stored, server_.url());
  client_.set_endpoint(stored);
  client_.send(url_query());
  client_.set_endpoint(server_.url() + "/");
  EXPECT_EQ(client_.endpoint(), server_.url());
  client_.send(url_query());
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen)
    EXPECT_EQ(r.req.path, "/ver1/checkURL");

  for (const std::string& refused : {std::string("http://localhost:1"), server_.url() + "/ver1",
                                     std::string("https://u:secret@localhost:1"), std::string("localhost:1")}) {
    try {
      client_.set_endpoint(refused);
      ADD_FAILURE() << refused << " taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
    EXPECT_EQ(client_.endpoint(), server_.url());
  }
}

// libcurl itself speaks only HTTPS: a plain-TCP listener named as an endpoint is never
// connected to, so the bearer token cannot travel in the clear.
TEST_F(rest_client_test, APlainHttpEndpointReceivesNothing) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string plain = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  auto requester = make_requester();
  auto request = make_request("/ver1/checkURL", "{}", 3000);
  request.url = plain;
  auto answer = request.promise.get_future();
  requester->async_send(std::move(request));
  try {
    answer.get();
    ADD_FAILURE() << "answered";
  } catch (const velkit::rest_error& e) {
    EXPECT_TRUE(
        std::string(e.what()).starts_with(std::string("curl error: ") + curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)))
        << e.what();
  }
  requester.reset();
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the listener was connected to";
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener);
}

// A reply beyond the per-transfer bound fails with an error that names the bound.
TEST_F(rest_client_test, AnOversizedReplyFailsClearly) {
  set_http_timeout(60000);
  cloud_double::path_scenario scenario;
  scenario.body = std::string(velkit::max_reply_body_size + 1, 'x');
  server_.behaviour().set_scenario("/ver1/checkURL", scenario);
  try {
    client_.send(url_query());
    ADD_FAILURE() << "an oversized reply was taken";
  } catch (const velkit::rest_error& e) {
    EXPECT_EQ(std::string(e.what()), std::string("curl error: ") + curl_easy_strerror(CURLE_WRITE_ERROR) +
                                         "(reply body over the limit of " +
                                         std::to_string(velkit::max_reply_body_size) + " bytes)");
  }
  // The next query on the same requester is answered as usual.
  server_.behaviour().set_scenario("/ver1/checkURL", cloud_double::path_scenario{});
  EXPECT_NO_THROW(client_.send(url_query()));
}

TEST_F(rest_client_test, WithoutARequesterASendFails) {
  client_.exchange_requester(nullptr);
  try {
    client_.send(url_query());
    FAIL() << "sent without a requester";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "rest_client::curl_ pointer is null");
  }
  EXPECT_TRUE(requests().empty());
}

// Failures of the connection itself: libcurl's code and its text in a rest_error.
TEST(RestTransport, ConnectionFailuresBecomeCurlErrors) {
  const auto& pki = testing_support::pki::shared();
  auto options = double_options(pki, 4);
  options.endpoints[1].mode = cloud_double::endpoint_mode::refuse;
  options.endpoints[2].mode = cloud_double::endpoint_mode::wrong_san;
  cloud_double::server server(options);
  server.behaviour().add_token("tok", std::chrono::hours(1));

  auto sink = testing_support::capturing_sink::create();
  const auto log = sink->sublogger("rest", qvlog::levels::dbg);
  auto settings_log = sink->sublogger("settings", qvlog::levels::err);
  auto settings = std::make_shared<velkit::settings>(settings_log);
  settings->modify<cloud::settings::AuthTokenT>([](auto& t) { t.token = "tok"; });
  auto metric = std::make_shared<velkit::rest_metric>();
  client_t client(log, settings, metric);
  const auto requester_for = [&](const cloud::settings::SSLT& ssl) {
    return std::make_unique<requester_t>(
        log, ssl,
        std::make_unique<velkit::easy_handle_factory<velkit::easy_handle<velkit::libcurl_easy_handle_traits>>>(),
        std::make_unique<velkit::multi_handle<velkit::libcurl_multi_handle_traits>>(metric), metric);
  };
  auto untrusting = client_ssl(pki);
  untrusting.ca_certificates = {pki.other_ca.cert_pem};

  struct failure_case {
    std::string name;
    std::string endpoint;
    cloud::settings::SSLT ssl;
    CURLcode code;
  };
  const std::vector<failure_case> cases = {
      {"refused", server.url(1), client_ssl(pki), CURLE_COULDNT_CONNECT},
      {"wrong SAN", server.url(2), client_ssl(pki), CURLE_PEER_FAILED_VERIFICATION},
      {"untrusted server", server.url(3), untrusting, CURLE_PEER_FAILED_VERIFICATION},
      // No endpoint set: the URL is the path alone and fails at once, not by time-out.
      {"no endpoint", "", client_ssl(pki), CURLE_URL_MALFORMAT},
  };
  for (const auto& c : cases) {
    client.set_endpoint(c.endpoint);
    client.exchange_requester(requester_for(c.ssl));
    const std::string expected = std::string("curl error: ") + curl_easy_strerror(c.code) + "(";
    try {
      client.send(url_query());
      ADD_FAILURE() << c.name << " succeeded";
    } catch (const velkit::rest_error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(expected)) << c.name << ": " << e.what();
    }
    const auto report = metric->collect();
    const auto& errors =
        metric_test::at(report, c.endpoint, "/ver1/checkURL", "curl_error", std::to_string(static_cast<int>(c.code)));
    EXPECT_EQ(errors.hit_counters_size(), 1) << c.name;
  }
  client.exchange_requester(nullptr);
  EXPECT_TRUE(server.recording().requests().empty());
}

// Every level on: no log line shows the bearer token, neither the configured one nor the
// one a login brings, not even in the Base64 of the trace.
class rest_trace_test : public rest_fixture {
 protected:
  rest_trace_test() : rest_fixture(qvlog::levels::dbg3) {}
};

TEST_F(rest_trace_test, NoLogLineShowsABearerToken) {
  // The trace is chosen when a transfer is made: the requester's logger now logs level 14.
  auto login = std::make_shared<velkit::authorization_query>(
      "authenticate", velkit::method_enum::post, velkit::version_enum::ver1, false,
      velkit::authorization_request_data("id", "linux", "11.1.0", client_platforms::Platforms::pt_linux, false));
  client_.send(login);
  const std::string issued = login->response().token();
  ASSERT_FALSE(issued.empty());
  set_token(issued);
  client_.send(url_query());
  client_.exchange_requester(nullptr);  // every transfer's lines are written

  const auto records = sink_->records();
  ASSERT_FALSE(records.empty());
  bool redacted_seen = false;
  bool trace_seen = false;
  for (const auto& rec : records) {
    std::string text = testing_support::strip_source_prefix(rec.text);
    std::string shown = text;
    for (const char* prefix :
         {"=> Curl Send header: ", "<= Curl Recv header: ", "=> Curl Send data: ", "<= Curl Recv data: "}) {
      if (text.starts_with(prefix)) {
        trace_seen = true;
        shown = velkit::utils::decode_base64(text.substr(std::string(prefix).size()));
      }
    }
    EXPECT_EQ(shown.find(token), std::string::npos) << shown;
    EXPECT_EQ(shown.find(issued), std::string::npos) << shown;
    if (shown.find("Bearer <redacted>") != std::string::npos) redacted_seen = true;
  }
  EXPECT_TRUE(trace_seen);
  EXPECT_TRUE(redacted_seen);
  EXPECT_TRUE(sink_->contains("starting session by path /ver1/checkURL to " + server_.url()));
}

// A malformed login reply: the token it carries is in neither the error's text nor any line.
TEST_F(rest_trace_test, AMalformedLoginReplyShowsNoToken) {
  const std::string issued = "SECRET-LOGIN-TOKEN-0123456789";
  const std::string bodies[] = {R"({"token":")" + issued, R"({"token":")" + issued + R"(\q"})",
                                R"({"token":")" + issued + R"(","expires_in":})"};
  for (const auto& body : bodies) {
    cloud_double::path_scenario scenario;
    scenario.body = body;
    server_.behaviour().set_scenario("/ver1/authenticate", scenario);
    auto login = std::make_shared<velkit::authorization_query>(
        "authenticate", velkit::method_enum::post, velkit::version_enum::ver1, false,
        velkit::authorization_request_data("id", "linux", "11.1.0", client_platforms::Platforms::pt_linux, false));
    try {
      client_.send(login);
      ADD_FAILURE() << body << ": decoded";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    }
  }
  client_.exchange_requester(nullptr);  // every transfer's lines are written
  for (const auto& rec : sink_->records()) {
    std::string shown = testing_support::strip_source_prefix(rec.text);
    for (const char* prefix : {"<= Curl Recv data: ", "<= Curl Recv header: "}) {
      if (shown.starts_with(prefix)) shown = velkit::utils::decode_base64(shown.substr(std::string(prefix).size()));
    }
    EXPECT_EQ(shown.find("SECRET"), std::string::npos) << shown;
  }
}

}  // namespace
