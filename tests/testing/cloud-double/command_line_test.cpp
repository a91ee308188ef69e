// The cloud double driven by the Debian command-line clients: curl, nghttp, openssl s_client.
#include <fstream>

#include "double_fixture.h"
#include "wait_for.h"

namespace cloud_double_test {
namespace {

using cloud_double::path_scenario;
using json = nlohmann::json;

// Adds helpers that turn the suite's PKI files and the running server into shell arguments for
// external clients; each test instance owns its own scratch folder.
class CloudDoubleCommandLine : public double_test {
 protected:
  // Starts with a space so it can follow another flag directly; the CA lets curl trust the server,
  // the certificate and key give it mutual TLS.
  std::string tls_args() const {
    return " --cacert " + file("ca.pem") + " --cert " + file("client.pem") + " --key " + file("client.key");
  }
  // s_client takes host:port rather than a URL, so this pairs the loopback address with the
  // endpoint's port; server_ must already exist, so call start() first.
  std::string host_port(std::size_t endpoint = 0) const {
    return "127.0.0.1:" + std::to_string(server_->port(endpoint));
  }
  // Each call overwrites the same body.json, so a body is only valid until the next call; binary
  // mode keeps the bytes exactly as given.
  std::string body_file(const std::string& body) {
    const std::string path = scratch_.file("body.json");
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }
  temp_dir scratch_;
};

TEST_F(CloudDoubleCommandLine, CurlPostsOverHttp2WithMutualTls) {
  start();
  server_->behaviour().set_detect_verdict("ab12", {"Trojan.Test", 5});
  const std::string token = login();
  // -w prints a newline, the status code and curl's HTTP version after the body, which is why the
  // expected output ends in "\n200 2" for an HTTP/2 reply.
  const auto r = run_command("curl -sS --http2 -X POST" + tls_args() + " -H 'authorization: Bearer " + token +
                             "' -H 'content-type: application/json' -d '{\"hash\":\"ab12\"}' -w '\\n%{http_code} "
                             "%{http_version}' " +
                             url("/ver1/checkDetect"));
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_EQ(r.output, "{\"name\":\"Trojan.Test\",\"verdict\":5}\n200 2");
  // The last recording is the checkDetect request, because login's request came before it.
  const auto rec = server_->recording().requests().back();
  EXPECT_EQ(rec.connection.alpn, "h2");
  EXPECT_EQ(rec.req.body, R"({"hash":"ab12"})");

  // Only the CA, no client certificate: the server must refuse the handshake, so curl exits
  // non-zero.
  const auto no_cert =
      run_command("curl -sS --http2 -X POST --cacert " + file("ca.pem") + " -d '{}' " + url("/ver1/authenticate"));
  EXPECT_NE(no_cert.exit_status, 0) << no_cert.output;
}

TEST_F(CloudDoubleCommandLine, NghttpSendsFortyStreamsOnOneConnection) {
  start();
  const std::string token = login();
  // Clears login's request so exactly the 40 checkURL requests are counted.
  server_->recording().clear();
  path_scenario held;
  held.hold_until_arrived = 40;  // every stream stays open until all 40 have arrived
  server_->behaviour().set_scenario("/ver1/checkURL", held);
  // -n discards the replies and -m 40 sends the request 40 times; exit_status is not checked, so
  // "exit-ok" appears only when nghttp itself exited with 0.
  const auto r = run_command("nghttp -n -m 40 --cert " + file("client.pem") + " --key " + file("client.key") +
                             " -H 'authorization: Bearer " + token + "' -d " + body_file(R"({"url":"http://x/"})") +
                             " " + url("/ver1/checkURL") + " && echo exit-ok");
  EXPECT_NE(r.output.find("exit-ok"), std::string::npos) << r.output;
  const auto requests = server_->recording().requests();
  ASSERT_EQ(requests.size(), 40u);
  for (const auto& rec : requests)
    EXPECT_EQ(rec.connection.id, requests[0].connection.id);
  // Because the scenario holds every stream until all 40 arrive, a peak of 40 proves they were all
  // open at once.
  EXPECT_EQ(server_->recording().max_streams_in_flight(), 40u);
}

TEST_F(CloudDoubleCommandLine, NghttpSeesTheErrorScenarios) {
  start();
  const std::string token = login();
  server_->behaviour().set_scenario("/ver1/checkDiff", path_scenario::status_only(500));
  const std::string cmd = "nghttp --cert " + file("client.pem") + " --key " + file("client.key") +
                          " -H 'authorization: Bearer " + token + "' -d " +
                          body_file(R"({"diff_type":"url","prev_last_update_time":0})") + " ";
  auto r = run_command(cmd + url("/ver1/checkDiff"));
  EXPECT_NE(r.output.find(R"({"error":"injected status 500"})"), std::string::npos) << r.output;

  cloud_double::path_scenario reset;
  reset.act = cloud_double::action::reset;
  server_->behaviour().set_scenario("/ver1/checkDiff", reset);
  // -v makes nghttp print the frames it receives, which is how the reset becomes visible as
  // RST_STREAM.
  r = run_command("nghttp -v --cert " + file("client.pem") + " --key " + file("client.key") +
                  " -H 'authorization: Bearer " + token + "' -d " + body_file("{}") + " " + url("/ver1/checkDiff"));
  EXPECT_NE(r.output.find("recv RST_STREAM frame"), std::string::npos) << r.output;
}

TEST_F(CloudDoubleCommandLine, OpensslClientSeesAlpnVersionsAndRefusal) {
  auto opts = default_options();
  // Adds a second endpoint with default settings, which is then limited to TLS 1.2.
  opts.endpoints.resize(2);
  opts.endpoints[1].tls.tls12_only = true;
  start(opts);
  // -verify_return_error makes s_client abort when it cannot verify the server, and -servername
  // sends localhost as SNI.
  const std::string with_cert = " -CAfile " + file("ca.pem") + " -cert " + file("client.pem") + " -key " +
                                file("client.key") + " -servername localhost -verify_return_error";
  struct row {
    const char* name;
    std::size_t endpoint;
    std::string args;
    const char* expected;
  } rows[] = {
      {"h2 over 1.3", 0, with_cert + " -alpn h2,http/1.1", "ALPN protocol: h2"},
      {"http/1.1", 0, with_cert + " -alpn http/1.1", "ALPN protocol: http/1.1"},
      {"1.2 only endpoint", 1, with_cert + " -brief", "Protocol version: TLSv1.2"},
      {"1.3 client to 1.2 endpoint", 1, with_cert + " -brief -tls1_3", "alert protocol version"},
  };
  for (const auto& r : rows) {
    const auto out = run_command("openssl s_client -connect " + host_port(r.endpoint) + r.args);
    EXPECT_NE(out.output.find(r.expected), std::string::npos) << r.name << "\n" << out.output;
  }

  // Clears earlier connections so front() below is the certificate-less one.
  server_->recording().clear();
  run_command("openssl s_client -connect " + host_port(0) + " -CAfile " + file("ca.pem") + " -brief");
  // Polls because the refusal may be recorded after s_client has already exited.
  ASSERT_TRUE(testing_support::wait_for([&] { return !server_->recording().connections().empty(); }));
  const auto refused = server_->recording().connections().front();
  EXPECT_TRUE(refused.refused);
  EXPECT_NE(refused.refusal.find("peer did not return a certificate"), std::string::npos) << refused.refusal;
}

}  // namespace
}  // namespace cloud_double_test
