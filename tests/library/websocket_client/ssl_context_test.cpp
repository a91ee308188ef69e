// The TLS client context of the WebSocket channel: what it trusts, how it reads the client
// key and certificate, which failure names which step, and the fingerprint extension's add
// callback. The handshake itself is shown against the cloud double in the session tests.
#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>
#include <boost/system/system_error.hpp>

#include <cstdio>
#include <functional>
#include <string>

#include "capture/capturing_sink.h"
#include "pki/test_pki.h"
#include "silent_stdin.h"
#include "websocket_client/ssl_context.h"
#include "ws_fixture.h"

namespace {

using cloud::velkit::ssl_context_wrapper;
constexpr auto tls13 = boost::asio::ssl::context::tlsv13;

class WebSocketTlsContext : public ::testing::Test {
 protected:
  const testing_support::pki::test_pki& pki_ = testing_support::pki::shared();
  std::shared_ptr<testing_support::capturing_sink> sink_ = testing_support::capturing_sink::create();
  qvlog::sublogger log_ = sink_->sublogger("websocket");

  static int trusted_count(ssl_context_wrapper& wrapper) {
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(wrapper.context().native_handle())));
  }
};

TEST_F(WebSocketTlsContext, TrustsEveryCertificateOfEveryCaText) {
  struct row {
    const char* name;
    std::vector<std::string> cas;
    int trusted;
  } rows[] = {
      {"none", {}, 0},
      {"one", {pki_.ca.cert_pem}, 1},
      {"two in one text", {pki_.ca.cert_pem + pki_.other_ca.cert_pem}, 2},
      {"two texts", {pki_.ca.cert_pem, pki_.other_ca.cert_pem}, 2},
  };
  for (const auto& r : rows) {
    auto ssl = ws_test::client_ssl(pki_);
    ssl.ca_certificates = r.cas;
    ssl_context_wrapper wrapper(log_, ssl, tls13);
    EXPECT_EQ(trusted_count(wrapper), r.trusted) << r.name;
    EXPECT_EQ(SSL_CTX_get_verify_mode(wrapper.context().native_handle()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(wrapper.context().native_handle()), TLS1_3_VERSION);
  }
}

TEST_F(WebSocketTlsContext, ReadsAnEncryptedKeyWithItsPassPhrase) {
  auto ssl = ws_test::client_ssl(pki_);
  ssl.client_key = pki_.client_key_encrypted_pem;
  ssl.key_password = pki_.pass_phrase;
  ssl_context_wrapper wrapper(log_, ssl, tls13);
  EXPECT_NE(SSL_CTX_get0_privatekey(wrapper.context().native_handle()), nullptr);
}

TEST_F(WebSocketTlsContext, EachBadTextNamesItsStep) {
  const std::string not_pem = "-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n";
  struct row {
    const char* name;
    void (*change)(cloud::settings::SSLT&, const testing_support::pki::test_pki&, const std::string&);
    const char* step;
  } rows[] = {
      {"CA text without a certificate", [](auto& s, auto&, auto& bad) { s.ca_certificates = {bad}; },
       "add_certificate_authority"},
      {"empty CA text", [](auto& s, auto&, auto&) { s.ca_certificates = {""}; }, "add_certificate_authority"},
      {"second CA text bad",
       [](auto& s, auto& p, auto& bad) {
         s.ca_certificates = {p.ca.cert_pem, bad};
       },
       "add_certificate_authority"},
      {"unreadable key", [](auto& s, auto&, auto& bad) { s.client_key = bad; }, "use_private_key"},
      {"encrypted key without pass phrase", [](auto& s, auto& p, auto&) { s.client_key = p.client_key_encrypted_pem; },
       "use_private_key"},
      {"encrypted key, wrong pass phrase",
       [](auto& s, auto& p, auto&) {
         s.client_key = p.client_key_encrypted_pem;
         s.key_password = "not-it";
       },
       "use_private_key"},
      {"unreadable certificate", [](auto& s, auto&, auto& bad) { s.client_certificate = bad; }, "use_certificate"},
      {"certificate of another key", [](auto& s, auto& p, auto&) { s.client_certificate = p.other_client.cert_pem; },
       "use_certificate"},
  };
  for (const auto& r : rows) {
    auto ssl = ws_test::client_ssl(pki_);
    r.change(ssl, pki_, not_pem);
    try {
      ssl_context_wrapper wrapper(log_, ssl, tls13);
      ADD_FAILURE() << r.name << ": no failure";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string(r.step) + ": ", 0), 0u) << r.name << ": " << e.what();
    }
  }
}

// No read of the material asks for a pass phrase (Boost's certificate calls give OpenSSL no
// callback, and OpenSSL would then read the terminal or standard input): each case runs in a
// child without a terminal whose standard input never answers, under a watchdog. An
// encrypted block where a certificate belongs fails its step and names the value and where
// it came from; an encrypted key without its pass phrase fails as before, at once.
TEST_F(WebSocketTlsContext, NoReadAsksForAPassPhrase) {
  const std::string encrypted =
      "holds an encrypted block (Proc-Type: 4,ENCRYPTED), and a certificate is never encrypted";
  struct row {
    const char* name;
    std::function<void(cloud::settings::SSLT&)> change;
    std::string start;  // of the error's text
  } rows[] = {
      {"encrypted CA text, from a setter",
       [&](auto& s) {
         s.ca_certificates = {testing_support::with_encrypted_block(pki_.ca.cert_pem)};
         s.ca_certificates_origin = "set_server_ssl_ctx";
       },
       "add_certificate_authority: the CA certificate text given to set_server_ssl_ctx " + encrypted + ": "},
      {"second of two CA texts encrypted",
       [&](auto& s) {
         s.ca_certificates = {pki_.ca.cert_pem, testing_support::with_encrypted_block(pki_.other_ca.cert_pem)};
       },
       "add_certificate_authority: the CA certificate text 2 of 2 " + encrypted + ": "},
      {"CA text whose second block is encrypted",
       [&](auto& s) {
         s.ca_certificates = {pki_.ca.cert_pem + testing_support::with_encrypted_block(pki_.other_ca.cert_pem)};
       },
       "add_certificate_authority: the CA certificate text " + encrypted + ": "},
      {"encrypted client certificate, from the TLS folder",
       [&](auto& s) {
         s.client_certificate = testing_support::with_encrypted_block(pki_.client.cert_pem);
         s.client_certificate_origin = "/etc/tls/client.pem";
       },
       "use_certificate: the client certificate in /etc/tls/client.pem " + encrypted + ": "},
      {"encrypted key, no pass phrase",
       [&](auto& s) { s.client_key = testing_support::with_encrypted_block(pki_.client.key_pem); },
       "use_private_key: "},
  };
  for (const auto& r : rows) {
    auto ssl = ws_test::client_ssl(pki_);
    r.change(ssl);
    const auto child = testing_support::run_with_silent_stdin([&] {
      try {
        ssl_context_wrapper wrapper(log_, ssl, tls13);
      } catch (const boost::system::system_error& e) {
        std::fputs(e.what(), stdout);
        return 0;
      }
      return 1;
    });
    EXPECT_FALSE(child.timed_out) << r.name << ": the read waits for standard input\n" << child.err;
    EXPECT_EQ(child.status, 0) << r.name << ": loaded";
    EXPECT_EQ(child.out.rfind(r.start, 0), 0u) << r.name << ": " << child.out;
    EXPECT_EQ(child.out.find("BEGIN"), std::string::npos) << r.name << ": the text is quoted";
    EXPECT_EQ(child.err.find("pass phrase"), std::string::npos) << r.name << ": " << child.err;
  }
}

TEST_F(WebSocketTlsContext, ExtensionCallbackAddsTheFingerprintOnlyForItsType) {
  auto ssl = ws_test::client_ssl(pki_);
  ssl.client_fingerprint = std::string("ab12cd34\0tail", 13);
  ssl_context_wrapper wrapper(log_, ssl, tls13);
  const unsigned char* out = nullptr;
  std::size_t len = 99;
  int alert = 0;
  EXPECT_EQ(ssl_context_wrapper::add_client_fingerprint_ext_cb(nullptr, 60002, SSL_EXT_CLIENT_HELLO, &out, &len,
                                                               nullptr, 0, &alert, &wrapper),
            0);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(sink_->texts().empty());
  ASSERT_EQ(ssl_context_wrapper::add_client_fingerprint_ext_cb(nullptr, 60001, SSL_EXT_CLIENT_HELLO, &out, &len,
                                                               nullptr, 0, &alert, &wrapper),
            1);
  // Up to the first NUL, without length prefix or terminator.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), len), "ab12cd34");
  const auto records = sink_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, qvlog::levels::dbg);
  EXPECT_EQ(records[0].text.rfind("ssl_context.cpp(", 0), 0u);
  // The fingerprint is never logged in the clear.
  EXPECT_EQ(testing_support::strip_source_prefix(records[0].text),
            "Use fingerprint ab" + std::string(11, '*') + " for ws client ssl hello");
}

}  // namespace
