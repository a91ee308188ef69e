// The cloud double driven by a plain libcurl client over real TLS on loopback.
#include <algorithm>
#include <cstdint>
#include <future>
#include <memory>
#include <set>

#include "double_fixture.h"
#include "wait_for.h"

namespace cloud_double_test {
namespace {

using cloud_double::action;
using cloud_double::client_cert_mode;
using cloud_double::endpoint_mode;
using cloud_double::path_scenario;
using json = nlohmann::json;

// Takes start, server_, authorised, client, url and file from double_test; the tests below use
// only these.
class CloudDoubleTransport : public double_test {};

TEST_F(CloudDoubleTransport, PostOverMutualTlsIsAnsweredAndRecordedOnBothProtocols) {
  start();
  // A table entry with the recognisable answer {1, 2}, checked on both protocol rows.
  server_->behaviour().set_url_verdict("http://bad.example/", {1, 2});
  // Each row has the version the client asks for, the ALPN value the server must record, and the
  // version libcurl must report as used.
  struct row {
    long version;
    const char* alpn;
    long answered;
  } rows[] = {{CURL_HTTP_VERSION_2TLS, "h2", CURL_HTTP_VERSION_2_0},
              {CURL_HTTP_VERSION_1_1, "http/1.1", CURL_HTTP_VERSION_1_1}};
  for (const auto& r : rows) {
    // Cleared before authorised is called, because authorised logs in, and that login becomes
    // request 0.
    server_->recording().clear();
    const auto options = authorised(r.version);
    const auto result = post(url("/ver1/checkURL"), R"({"url":"http://bad.example/","ip_list":[]})", options);
    ASSERT_EQ(result.code, CURLE_OK) << result.error;
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.http_version, r.answered);
    EXPECT_EQ(json::parse(result.body), json({{"white", 1}, {"black", 2}}));

    const auto requests = server_->recording().requests();
    ASSERT_EQ(requests.size(), 2u);  // authenticate, then checkURL
    const auto& rec = requests[1];
    EXPECT_EQ(rec.connection.alpn, r.alpn);
    EXPECT_EQ(rec.connection.tls_version, "TLSv1.3");
    EXPECT_EQ(rec.connection.sni, "localhost");
    EXPECT_EQ(rec.connection.client_subject, "CN=velinor test client,O=velinor tests");
    // The options set no fingerprint, so no extension was sent and the recorded optional is empty.
    EXPECT_FALSE(rec.connection.fingerprint_ext);
    EXPECT_EQ(rec.req.method, "POST");
    EXPECT_EQ(rec.req.path, "/ver1/checkURL");
    EXPECT_EQ(rec.req.body, R"({"url":"http://bad.example/","ip_list":[]})");
    // libcurl sends these headers capitalised on HTTP/1.1, yet both rows look them up in lower
    // case, so header lookup must not depend on the case used on the wire.
    ASSERT_NE(rec.req.header("authorization"), nullptr);
    EXPECT_EQ(*rec.req.header("authorization"), "Bearer " + options.bearer);
    EXPECT_EQ(*rec.req.header("content-type"), "application/json");
    EXPECT_EQ(requests[0].req.path, "/ver1/authenticate");
  }
}

TEST_F(CloudDoubleTransport, FingerprintExtensionIsRecordedAndCanBeRequired) {
  start();
  auto options = authorised();
  // With no requirement set, the server only records whatever extension bytes arrive.
  options.fingerprint = "fp-12345";
  auto result = post(url("/ver1/checkDetect"), R"({"hash":"aa"})", options);
  ASSERT_EQ(result.code, CURLE_OK) << result.error;
  const auto requests = server_->recording().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().connection.fingerprint_ext, "fp-12345");

  // From here endpoint 0 refuses connections whose extension differs from this value.
  server_->set_required_fingerprint(0, std::string("fp-12345"));
  // An extension that is present but empty counts as wrong, not missing; only a connection with no
  // extension at all gets the "missing fingerprint" refusal.
  struct row {
    const char* name;
    std::optional<std::string> sent;
    bool accepted;
    const char* refusal;
  } rows[] = {
      {"right", std::string("fp-12345"), true, ""},
      {"wrong", std::string("fp-54321"), false, "wrong fingerprint"},
      {"empty", std::string(), false, "wrong fingerprint"},
      {"missing", std::nullopt, false, "missing fingerprint"},
  };
  for (const auto& r : rows) {
    server_->recording().clear();
    options.fingerprint = r.sent;
    result = post(url("/ver1/checkDetect"), R"({"hash":"aa"})", options);
    EXPECT_EQ(result.code == CURLE_OK, r.accepted) << r.name << ": " << result.error;
    // A refused client may hear of it before the server has written its record.
    testing_support::wait_for([&] { return !server_->recording().connections().empty(); });
    const auto connections = server_->recording().connections();
    // Each post uses a new handle and so opens exactly one connection.
    ASSERT_EQ(connections.size(), 1u) << r.name;
    EXPECT_EQ(connections[0].refused, !r.accepted) << r.name;
    EXPECT_EQ(connections[0].refusal, r.refusal) << r.name;
    // The sent value is recorded even on refused connections, including nullopt for the missing
    // row.
    EXPECT_EQ(connections[0].fingerprint_ext, r.sent) << r.name;
  }
}

TEST_F(CloudDoubleTransport, ScenariosShapeTheAnswer) {
  start();
  for (long version : {CURL_HTTP_VERSION_2TLS, CURL_HTTP_VERSION_1_1}) {
    auto options = authorised(version);
    const std::string check = url("/ver1/checkURL");
    const std::string body = R"({"url":"u"})";

    auto unauthorised = options;
    unauthorised.bearer = "not-a-token";
    // A token the service never issued gets the same 401 over the wire as in the in-process tests.
    auto result = post(check, body, unauthorised);
    EXPECT_EQ(result.status, 401);
    EXPECT_EQ(json::parse(result.body), json({{"error", "unknown bearer token"}}));

    // Each set_scenario on this path replaces the one before it.
    server_->behaviour().set_scenario("/ver1/checkURL", path_scenario::status_only(500));
    result = post(check, body, options);
    EXPECT_EQ(result.status, 500);
    EXPECT_TRUE(json::parse(result.body).contains("error"));

    path_scenario delayed;
    delayed.delay = std::chrono::milliseconds(300);
    server_->behaviour().set_scenario("/ver1/checkURL", delayed);
    const auto begin = std::chrono::steady_clock::now();
    result = post(check, body, options);
    EXPECT_EQ(result.status, 200);
    // The clock runs around the whole post, so only a lower bound of 300 ms is checked.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));

    path_scenario stalled;
    stalled.act = action::stall;
    server_->behaviour().set_scenario("/ver1/checkURL", stalled);
    auto short_wait = options;
    // A stalled request is never answered, so after the client's 300 ms the only result is
    // libcurl's time-out code.
    short_wait.timeout = std::chrono::milliseconds(300);
    result = post(check, body, short_wait);
    EXPECT_EQ(result.code, CURLE_OPERATION_TIMEDOUT) << result.error;

    path_scenario reset;
    reset.act = action::reset;
    server_->behaviour().set_scenario("/ver1/checkURL", reset);
    result = post(check, body, options);
    EXPECT_NE(result.code, CURLE_OK);
    // The reset ends the exchange before any response headers, so libcurl reports no status.
    EXPECT_EQ(result.status, 0);

    path_scenario closed;
    closed.act = action::close;
    server_->behaviour().set_scenario("/ver1/checkURL", closed);
    result = post(check, body, options);
    // Only a failed transfer is required after close, since the exact code may differ between the
    // two protocols.
    EXPECT_NE(result.code, CURLE_OK);

    server_->behaviour().set_scenario("/ver1/checkURL", path_scenario::non_json());
    result = post(check, body, options);
    EXPECT_EQ(result.status, 200);
    EXPECT_FALSE(json::accept(result.body));
    // Cleared at the end of each protocol pass, so the next pass starts with the built-in answers.
    server_->behaviour().clear_scenarios();
  }
}

TEST_F(CloudDoubleTransport, GoawayEndsTheConnectionAfterTheAnswer) {
  start();
  const auto options = authorised();
  const std::vector<std::string> bodies(3, R"({"url":"u"})");
  // Collects the connection id of every recorded request, in order.
  const auto connections_of = [&] {
    std::vector<std::uint64_t> ids;
    for (const auto& r : server_->recording().requests())
      ids.push_back(r.connection.id);
    return ids;
  };
  // Without GOAWAY one easy handle keeps its connection; with GOAWAY after the first answer
  // the next requests need a new one.
  server_->recording().clear();
  for (const auto& r : post_sequence(url("/ver1/checkURL"), bodies, options))
    EXPECT_EQ(r.status, 200) << r.error;
  auto ids = connections_of();
  ASSERT_EQ(ids.size(), 3u);
  // Without a scenario, all three requests share one connection id.
  EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()).size(), 1u);

  for (long version : {CURL_HTTP_VERSION_2TLS, CURL_HTTP_VERSION_1_1}) {
    path_scenario goaway;
    goaway.act = action::goaway;
    // With times = 1 only the first answer ends its connection; the second request opens a new
    // one, which the third then reuses.
    goaway.times = 1;
    server_->behaviour().set_scenario("/ver1/checkURL", goaway);
    server_->recording().clear();
    auto o = options;
    o.http_version = version;
    for (const auto& r : post_sequence(url("/ver1/checkURL"), bodies, o))
      EXPECT_EQ(r.status, 200) << r.error;
    ids = connections_of();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_NE(ids[0], ids[1]) << version;
    EXPECT_EQ(ids[1], ids[2]) << version;
  }
}

TEST_F(CloudDoubleTransport, FortyParallelStreamsShareOneConnection) {
  start();
  auto options = authorised();
  server_->recording().clear();
  path_scenario held;
  held.hold_until_arrived = 40;  // keeps every stream open until all have arrived
  server_->behaviour().set_scenario("/ver1/checkURL", held);
  std::vector<std::string> bodies;
  for (int i = 0; i < 40; ++i)
    bodies.push_back(R"({"url":"http://host/)" + std::to_string(i) + R"("})");
  // post_parallel sends all 40 bodies at once; the held scenario answers none of them until the
  // 40th has arrived.
  const auto results = post_parallel(url("/ver1/checkURL"), bodies, options);
  for (const auto& r : results) {
    EXPECT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 200);
  }
  const auto requests = server_->recording().requests();
  ASSERT_EQ(requests.size(), 40u);
  std::set<std::uint64_t> connections;
  for (const auto& r : requests)
    connections.insert(r.connection.id);
  EXPECT_EQ(connections.size(), 1u);
  // The recorder's peak of streams open at once must reach 40, which holds only if every stream
  // was open at the same time.
  EXPECT_EQ(server_->recording().max_streams_in_flight(), 40u);
}

// A held reply stays back, however long, until the test lets it go; later ones go at once.
TEST_F(CloudDoubleTransport, HeldRepliesGoOnlyWhenReleased) {
  start();
  const auto options = authorised();
  for (const long version : {CURL_HTTP_VERSION_2TLS, CURL_HTTP_VERSION_1_1}) {
    SCOPED_TRACE(version);
    server_->recording().clear();
    path_scenario held;
    held.hold_until_released = true;
    server_->behaviour().set_scenario("/ver1/checkURL", held);
    auto o = options;
    o.http_version = version;
    // post blocks until the release, so it runs on another thread; o and the fixture are captured
    // by reference and stay alive until first.get().
    auto first = std::async(std::launch::async, [&] { return post(url("/ver1/checkURL"), R"({"url":"a"})", o); });
    ASSERT_TRUE(testing_support::wait_for([&] { return server_->recording().requests().size() == 1; }));
    // Arrived and recorded, and still unanswered.
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // release returns true when a held reply was let go.
    EXPECT_TRUE(server_->behaviour().release("/ver1/checkURL"));
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(post(url("/ver1/checkURL"), R"({"url":"b"})", o).status, 200);
    EXPECT_FALSE(server_->behaviour().release("/ver1/checkURL"));  // nothing left to let go
    server_->behaviour().clear_scenarios();
  }
  EXPECT_FALSE(server_->behaviour().release("/ver1/checkURL"));  // no scenario
}

TEST_F(CloudDoubleTransport, ClientCertificateModes) {
  auto opts = default_options();
  // Two endpoints: endpoint 0 keeps the default client-certificate mode, which the rows below show
  // to be required, and endpoint 1 only requests a certificate.
  opts.endpoints.resize(2);
  opts.endpoints[1].tls.client_cert = client_cert_mode::request;
  start(opts);
  // Variants of the default client: no certificate at all, a certificate from another CA, and the
  // test client with its encrypted key and pass phrase.
  auto no_cert = client();
  no_cert.cert_file.clear();
  no_cert.key_file.clear();
  auto other_ca = client();
  other_ca.cert_file = file("other-client.pem");
  other_ca.key_file = file("other-client.key");
  auto encrypted = client();
  encrypted.key_file = file("encrypted/client.key");
  encrypted.key_pass = testing_support::pki::shared().pass_phrase;
  struct row {
    const char* name;
    std::size_t endpoint;
    curl_options options;
    bool accepted;
    const char* subject;
  } rows[] = {
      {"required, none given", 0, no_cert, false, ""},
      {"required, unknown CA", 0, other_ca, false, "CN=velinor unrelated client,O=velinor tests"},
      {"required, good", 0, client(), true, "CN=velinor test client,O=velinor tests"},
      {"required, encrypted key", 0, encrypted, true, "CN=velinor test client,O=velinor tests"},
      {"requested, none given", 1, no_cert, true, ""},
      {"requested, unknown CA", 1, other_ca, false, "CN=velinor unrelated client,O=velinor tests"},
  };
  for (const auto& r : rows) {
    server_->recording().clear();
    const auto result = post(url("/ver1/authenticate", r.endpoint), "{}", r.options);
    EXPECT_EQ(result.code == CURLE_OK, r.accepted) << r.name << ": " << result.error;
    // wait_for's result is not asserted; the size check right after it catches a record that never
    // arrived.
    testing_support::wait_for([&] { return !server_->recording().connections().empty(); });
    const auto connections = server_->recording().connections();
    ASSERT_EQ(connections.size(), 1u) << r.name;
    EXPECT_EQ(connections[0].refused, !r.accepted) << r.name;
    EXPECT_EQ(connections[0].endpoint, r.endpoint) << r.name;
    // For refused rows the subject column is not checked.
    if (r.accepted) {
      EXPECT_EQ(connections[0].client_subject, r.subject) << r.name;
    }
  }
}

TEST_F(CloudDoubleTransport, TlsVersionsAndServerCertificates) {
  auto opts = default_options();
  opts.endpoints.resize(2);
  opts.endpoints[1].tls.tls12_only = true;
  start(opts);
  auto tls13_only = client();
  tls13_only.tls_min = CURL_SSLVERSION_TLSv1_3;
  auto tls12_max = client();
  // Setting only tls_max caps the client at 1.2, while tls_min stays at 1.2.
  tls12_max.tls_max = CURL_SSLVERSION_MAX_TLSv1_2;
  // The last row gives client and endpoint no common version, so the handshake fails and no
  // connection version is checked for it.
  struct row {
    const char* name;
    std::size_t endpoint;
    curl_options options;
    CURLcode code;
    const char* version;
  } rows[] = {
      {"1.3 to both", 0, client(), CURLE_OK, "TLSv1.3"},
      {"1.2 only endpoint", 1, client(), CURLE_OK, "TLSv1.2"},
      {"client at most 1.2", 0, tls12_max, CURLE_OK, "TLSv1.2"},
      {"client 1.3 only, endpoint 1.2 only", 1, tls13_only, CURLE_SSL_CONNECT_ERROR, ""},
  };
  for (const auto& r : rows) {
    server_->recording().clear();
    const auto result = post(url("/ver1/authenticate", r.endpoint), "{}", r.options);
    EXPECT_EQ(result.code, r.code) << r.name << ": " << result.error;
    if (r.code == CURLE_OK) {
      // at(0) throws if no connection was recorded, and gtest reports that as a failure of this
      // test.
      EXPECT_EQ(server_->recording().connections().at(0).tls_version, r.version) << r.name;
    }
  }

  // wrong_san still serves, but name verification of its certificate fails on the client.
  server_->set_endpoint_mode(0, endpoint_mode::wrong_san);
  EXPECT_EQ(post(url("/ver1/authenticate"), "{}", client()).code, CURLE_PEER_FAILED_VERIFICATION);
  auto other_trust = client();
  // Trusting only another CA fails verification even of the normal certificate.
  other_trust.ca_file = file("other-ca.pem");
  server_->set_endpoint_mode(0, endpoint_mode::serve);
  EXPECT_EQ(post(url("/ver1/authenticate"), "{}", other_trust).code, CURLE_PEER_FAILED_VERIFICATION);
  // A normal client still connects afterwards, so the mode changes above left nothing behind.
  EXPECT_EQ(post(url("/ver1/authenticate"), "{}", client()).code, CURLE_OK);
}

TEST_F(CloudDoubleTransport, EndpointsCanRefuseOrStallAndComeBackOnTheirPort) {
  auto opts = default_options();
  opts.endpoints.resize(2);
  start(opts);
  // Kept so the test can later check that endpoint 0 comes back on the same port.
  const auto port = server_->port(0);
  EXPECT_NE(server_->port(1), port);

  server_->set_endpoint_mode(0, endpoint_mode::refuse);
  // refuse makes the connect itself fail on endpoint 0, while endpoint 1 keeps serving.
  EXPECT_EQ(post(url("/ver1/authenticate"), "{}", client()).code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(post(url("/ver1/authenticate", 1), "{}", client()).code, CURLE_OK);

  server_->set_endpoint_mode(0, endpoint_mode::stall);
  auto short_wait = client();
  short_wait.timeout = std::chrono::milliseconds(300);
  // In stall mode the client gets no answer and gives up after its 300 ms time-out.
  EXPECT_EQ(post(url("/ver1/authenticate"), "{}", short_wait).code, CURLE_OPERATION_TIMEDOUT);

  server_->set_endpoint_mode(0, endpoint_mode::serve);
  EXPECT_EQ(server_->port(0), port);
  EXPECT_EQ(post(url("/ver1/authenticate"), "{}", client()).code, CURLE_OK);
}

TEST_F(CloudDoubleTransport, RefusingEndpointFromTheStart) {
  auto opts = default_options();
  opts.endpoints[0].mode = endpoint_mode::refuse;
  start(opts);
  // An endpoint that refuses from the start still has a port, which it serves on once switched to
  // serve.
  EXPECT_NE(server_->port(0), 0);
  EXPECT_EQ(post(url("/ver1/authenticate"), "{}", client()).code, CURLE_COULDNT_CONNECT);
  server_->set_endpoint_mode(0, endpoint_mode::serve);
  EXPECT_EQ(post(url("/ver1/authenticate"), "{}", client()).code, CURLE_OK);
}

TEST_F(CloudDoubleTransport, RevokedAndExpiredTokensAreRefusedAtOnce) {
  start();
  // Pointers to member functions let one loop cover both ways of ending tokens.
  for (auto end : {&cloud_double::service::revoke_tokens, &cloud_double::service::expire_tokens}) {
    // A fresh token on each pass, because the previous pass ended its own.
    const auto options = authorised();
    EXPECT_EQ(post(url("/ver1/settings"), "", options).status, 200);
    (server_->behaviour().*end)();
    EXPECT_EQ(post(url("/ver1/settings"), "", options).status, 401);
  }
}

}  // namespace
// Until a test or scenario says otherwise, the settings query is answered with a complete
// document naming every endpoint of the double, which the library applies without a failure.
TEST_F(CloudDoubleTransport, SettingsDefaultToACompleteDocumentNamingTheEndpoints) {
  auto options = default_options();
  // A second endpoint copied from the first, so the document must list more than one URL.
  options.endpoints.push_back(options.endpoints.front());
  start(options);
  const auto reply = post(url("/ver1/settings"), "", authorised());
  ASSERT_EQ(reply.status, 200);
  flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(reply.body.data()), reply.body.size());
  // The reply is verified before it is read, as the library would do.
  ASSERT_TRUE(verifier.VerifyBuffer<cloud::settings::RemoteSettings>(nullptr));
  const std::unique_ptr<cloud::settings::RemoteSettingsT> tables(
      flatbuffers::GetRoot<cloud::settings::RemoteSettings>(reply.body.data())->UnPack());
  ASSERT_TRUE(tables->connection);
  // The endpoint list must equal the server's urls, in the same order.
  EXPECT_EQ(tables->connection->endpoints, server_->urls());
  // The values 10000 ms and 300 s are the double's defaults, and this test pins them.
  EXPECT_EQ(tables->connection->http_timeout_ms, 10000u);
  ASSERT_TRUE(tables->check && tables->cache && tables->timer);
  EXPECT_TRUE(tables->check->check_url && tables->check->check_file && tables->cache->enabled_detects_types &&
              tables->cache->enabled_url_types && tables->payload && tables->payload_filters && tables->statistics &&
              tables->websocket && tables->adaptive_timeout_params);
  EXPECT_EQ(tables->timer->settings_period_s, 300u);
}

TEST_F(CloudDoubleTransport, StoppingEndsStalledRequestsAtOnce) {
  // The client's own time-out is far longer than a test may take: it fails the test if the
  // stalled connection outlives stop() instead of ending with it.
  for (long version : {CURL_HTTP_VERSION_2TLS, CURL_HTTP_VERSION_1_1}) {
    // Started again on each pass, because stop at the end of the previous pass ended the server.
    start();
    path_scenario stalled;
    stalled.act = action::stall;
    server_->behaviour().set_scenario("/ver1/checkURL", stalled);
    auto options = authorised(version);
    options.timeout = std::chrono::seconds(60);
    server_->recording().clear();
    auto pending = std::async(std::launch::async, [&] { return post(url("/ver1/checkURL"), "{}", options); });
    // Waits until the stalled request has been recorded, so stop comes while it is in flight.
    ASSERT_TRUE(testing_support::wait_for([&] { return !server_->recording().requests().empty(); }));
    server_->stop();
    // 30 seconds only limits how long the test waits; a result that stop ended arrives well before
    // it.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "version " << version;
    const auto result = pending.get();
    EXPECT_NE(result.code, CURLE_OK);
    // A time-out code would mean the client gave up on its own instead of being cut off by stop.
    EXPECT_NE(result.code, CURLE_OPERATION_TIMEDOUT) << result.error;
  }
}

}  // namespace cloud_double_test
