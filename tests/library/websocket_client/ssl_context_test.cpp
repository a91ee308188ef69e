// The TLS client context of the WebSocket channel: what it trusts, how it reads the client
// key and certificate, which failure names which step, and the fingerprint extension's add
// callback. The handshake itself is shown against the cloud double in the session tests.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>
#include <boost/system/system_error.hpp>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "capture/capturing_sink.h"
#include "common/exceptions.h"
#include "pki/test_pki.h"
#include "rest-client/ssl_context.h"
#include "silent_stdin.h"
#include "websocket_client/ssl_context.h"
#include "ws_fixture.h"

namespace {

using cloud::velkit::ssl_context_wrapper;
// Every wrapper in these tests is built with this method, which is why each one is expected to
// refuse anything below TLS 1.3.
constexpr auto tls13 = boost::asio::ssl::context::tlsv13;

// pki_ refers to the one shared set of test certificates and keys, so no test may change it; each
// test works on its own copy of the settings from ws_test::client_ssl.
class WebSocketTlsContext : public ::testing::Test {
 protected:
  const testing_support::pki::test_pki& pki_ = testing_support::pki::shared();
  std::shared_ptr<testing_support::capturing_sink> sink_ = testing_support::capturing_sink::create();
  qvlog::sublogger log_ = sink_->sublogger("websocket");

  // Counts the objects in the context's certificate store, which is how these tests see how many
  // CA certificates the wrapper took in.
  static int trusted_count(ssl_context_wrapper& wrapper) {
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(wrapper.context().native_handle())));
  }
};

// One text holding two PEM blocks must give two trusted entries, the same as two separate texts,
// so every block of a text is read, not only the first. Every row, even the one with no CA at all,
// must still verify the peer and require TLS 1.3.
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
    // The verify mode is masked because other flags may be set alongside SSL_VERIFY_PEER.
    EXPECT_EQ(SSL_CTX_get_verify_mode(wrapper.context().native_handle()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(wrapper.context().native_handle()), TLS1_3_VERSION);
  }
}

// A non-null private key shows that the encrypted key was decrypted with key_password instead of
// being rejected.
TEST_F(WebSocketTlsContext, ReadsAnEncryptedKeyWithItsPassPhrase) {
  auto ssl = ws_test::client_ssl(pki_);
  ssl.client_key = pki_.client_key_encrypted_pem;
  ssl.key_password = pki_.pass_phrase;
  ssl_context_wrapper wrapper(log_, ssl, tls13);
  EXPECT_NE(SSL_CTX_get0_privatekey(wrapper.context().native_handle()), nullptr);
}

TEST_F(WebSocketTlsContext, EachBadTextNamesItsStep) {
  // The text has valid PEM armour with a label no reader accepts, so it fails on its content
  // rather than as random bytes.
  const std::string not_pem = "-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n";
  struct row {
    const char* name;
    // The lambdas below capture nothing, so even with auto parameters they convert to this
    // function pointer, whose fixed parameter types fix the deduction.
    void (*change)(cloud::settings::SSLT&, const testing_support::pki::test_pki&, const std::string&);
    const char* step;
  } rows[] = {
      {"CA text without a certificate", [](auto& s, auto&, auto& bad) { s.ca_certificates = {bad}; },
       "add_certificate_authority"},
      {"empty CA text", [](auto& s, auto&, auto&) { s.ca_certificates = {""}; }, "add_certificate_authority"},
      {"second CA text bad",
       [](auto& s, auto& p, auto& bad) {
         // The first CA text is valid, so the failure must come from the second, and it is still
         // reported under the same step.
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
      // The step name and ": " must open the message; whatever OpenSSL adds after that is not
      // checked.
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
  // This is the shared tail of every message about a PEM block that has a Proc-Type ENCRYPTED
  // header where a certificate belongs.
  const std::string encrypted =
      "holds an encrypted block (Proc-Type: 4,ENCRYPTED), and a certificate is never encrypted";
  struct row {
    const char* name;
    std::function<void(cloud::settings::SSLT&)> change;
    // Only this prefix is checked; the text after its last ": " is left free.
    std::string start;  // of the error's text
  } rows[] = {
      {"encrypted CA text, from a setter",
       [&](auto& s) {
         s.ca_certificates = {testing_support::with_encrypted_block(pki_.ca.cert_pem)};
         // The origin changes the wording. A setter's name is reported as "given to <name>", while
         // a path, as in the fourth row, is reported as "in <path>".
         s.ca_certificates_origin = "set_server_ssl_ctx";
       },
       "add_certificate_authority: the CA certificate text given to set_server_ssl_ctx " + encrypted + ": "},
      {"second of two CA texts encrypted",
       [&](auto& s) {
         // With no origin set, a text is named by its position, here "2 of 2".
         s.ca_certificates = {pki_.ca.cert_pem, testing_support::with_encrypted_block(pki_.other_ca.cert_pem)};
       },
       "add_certificate_authority: the CA certificate text 2 of 2 " + encrypted + ": "},
      {"CA text whose second block is encrypted",
       [&](auto& s) {
         // Inside a single text, the encrypted block is located by the certificates before it,
         // here "after its certificate 1".
         s.ca_certificates = {pki_.ca.cert_pem + testing_support::with_encrypted_block(pki_.other_ca.cert_pem)};
       },
       "add_certificate_authority: the CA certificate text holds an encrypted block after its certificate 1 "
       "(Proc-Type: 4,ENCRYPTED), and a certificate is never encrypted: "},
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
    // The lambda's return value becomes the child's exit status: 0 only when construction threw,
    // and then the error text is on stdout for the checks below. A read that prompted for a pass
    // phrase would block on the silent stdin until the watchdog ends the child and sets timed_out.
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
    // The error names the value but never quotes it, so the "BEGIN" of the PEM armour must not
    // appear in it.
    EXPECT_EQ(child.out.find("BEGIN"), std::string::npos) << r.name << ": the text is quoted";
    // A pass-phrase prompt from OpenSSL would appear on the child's stderr.
    EXPECT_EQ(child.err.find("pass phrase"), std::string::npos) << r.name << ": " << child.err;
  }
}

// Both transports take one reading of the material: the REST path's context (which
// check_tls_material() and connect() build first) and the channel's load the same
// certificates, and refuse the same material for the same named reason, the channel under
// its step. A NUL byte in a PEM text is such a mistake (neither cuts the text there), and so
// is a client certificate and key that cannot be used together.
TEST_F(WebSocketTlsContext, BothTransportsJudgeTheMaterialAlike) {
  // The two bytes are a NUL followed by a newline, so between two blocks they form a line of their
  // own.
  const std::string nul("\0\n", 2);
  // The level is read from a fresh default context, so the expected text follows whatever security
  // level the OpenSSL in use defaults to.
  const auto level = [] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    const int l = SSL_CTX_get_security_level(ctx);
    SSL_CTX_free(ctx);
    return std::to_string(l);
  }();
  // The REST path prefixes the failed OpenSSL read to the same problem text the channel reports,
  // so each row builds both expectations from one string.
  const std::string cert_failed = "can't load cert because of PEM_read_bio_X509 failed: ";
  const std::string key_failed = "can't load key because of PEM_read_bio_PrivateKey failed: ";
  enum class slot { ca, certificate, key };
  struct text_case {
    const char* what;
    slot where;
    std::string text;
  };
  const text_case nul_cases[] = {
      {"a NUL line between two CA certificates", slot::ca, pki_.ca.cert_pem + nul + pki_.other_ca.cert_pem},
      {"a NUL line before the CA certificate", slot::ca, nul + pki_.ca.cert_pem},
      {"a NUL line before the client certificate", slot::certificate, nul + pki_.client.cert_pem},
      {"a NUL byte after the client certificate", slot::certificate, pki_.client.cert_pem + nul},
      {"a NUL line before the client key", slot::key, nul + pki_.client.key_pem},
      {"a NUL byte after the client key", slot::key, pki_.client.key_pem + nul},
  };
  struct row {
    std::string what;
    cloud::settings::SSLT ssl;
    std::string rest;  // the REST path's error; empty: loads
    std::string step;  // the channel's
    std::string problem;
  };
  std::vector<row> rows;
  for (const auto& c : nul_cases) {
    // Each NUL case runs twice, once with a path and once with a setter's name, to cover both
    // wordings of the origin (" in " and " given to ").
    for (const std::string origin : {"/etc/tls/material.pem", "set_ssl_ctx"}) {
      auto ssl = ws_test::client_ssl(pki_);
      // All three origins are set alike, so whichever slot holds the bad text is named by the same
      // origin.
      ssl.ca_certificates_origin = ssl.client_certificate_origin = ssl.client_key_origin = origin;
      const std::string from = origin.starts_with("/") ? " in " + origin : " given to " + origin;
      std::string problem;
      switch (c.where) {
        case slot::ca:
          ssl.ca_certificates = {c.text};
          problem = "the CA certificate text" + from + " holds a NUL byte";
          rows.push_back({c.what, ssl, cert_failed + problem, "add_certificate_authority", problem});
          break;
        case slot::certificate:
          ssl.client_certificate = c.text;
          problem = "the client certificate" + from + " holds a NUL byte";
          rows.push_back({c.what, ssl, cert_failed + problem, "use_certificate", problem});
          break;
        case slot::key:
          ssl.client_key = c.text;
          problem = "the client key" + from + " holds a NUL byte";
          rows.push_back({c.what, ssl, key_failed + problem, "use_private_key", problem});
          break;
      }
    }
  }
  {
    auto ssl = ws_test::client_ssl(pki_);
    ssl.client_key = pki_.other_client.key_pem;
    ssl.client_certificate_origin = "/etc/tls/client.pem";
    ssl.client_key_origin = "/etc/tls/client.key";
    const std::string problem =
        "the client key in /etc/tls/client.key does not belong to the client certificate in /etc/tls/client.pem";
    // A key from another pair is only found when the key is checked against the certificate. Both
    // paths give the same text, and the channel reports it under use_certificate, not
    // use_private_key.
    rows.push_back({"a key of another pair", ssl, problem, "use_certificate", problem});
  }
  {
    auto ssl = ws_test::client_ssl(pki_);
    ssl.client_certificate = pki_.weak_client.cert_pem;
    ssl.client_key = pki_.weak_client.key_pem;
    ssl.client_certificate_origin = ssl.client_key_origin = "set_ssl_ctx";
    const std::string problem =
        "the client certificate given to set_ssl_ctx has a key too small for OpenSSL's "
        "security level " +
        level + " (ee key too small)";
    // The weak pair loads as PEM but fails on key size. The message ends with OpenSSL's own reason
    // in parentheses and quotes the live security level.
    rows.push_back({"an RSA-1024 pair", ssl, problem, "use_certificate", problem});
  }
  {
    auto ssl = ws_test::client_ssl(pki_);
    ssl.ca_certificates = {pki_.ca.cert_pem + pki_.other_ca.cert_pem};
    // This is the control row. An empty rest means both paths must load the material and both must
    // count two trusted CA certificates.
    rows.push_back({"two CA certificates in one text", ssl, "", "", ""});
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what + " (" + r.ssl.client_key_origin + ")");
    std::string rest = "loaded";
    std::size_t rest_trusted = 0;
    try {
      // This is the REST path's reader. It throws ssl_error, while the channel's wrapper throws
      // boost system_error, so each path is caught separately.
      const cloud::velkit::ssl_context material(log_, r.ssl);
      rest_trusted = material.ca_certificate_count();
    } catch (const cloud::velkit::ssl_error& e) {
      rest = e.what();
    }
    std::string channel = "loaded";
    int channel_trusted = 0;
    try {
      ssl_context_wrapper wrapper(log_, r.ssl, tls13);
      channel_trusted = trusted_count(wrapper);
    } catch (const boost::system::system_error& e) {
      channel = e.what();
    }
    if (r.rest.empty()) {
      EXPECT_EQ(rest, "loaded");
      EXPECT_EQ(channel, "loaded");
      EXPECT_EQ(rest_trusted, 2u);
      EXPECT_EQ(channel_trusted, 2);
      continue;
    }
    EXPECT_EQ(rest, r.rest);
    // The channel's text must start with step, ": " and the same problem the REST path gave;
    // anything after that is free.
    EXPECT_EQ(channel.rfind(r.step + ": " + r.problem, 0), 0u) << channel;
    EXPECT_EQ(channel.find("BEGIN"), std::string::npos) << channel;
  }
  // After every row, nothing may be left on OpenSSL's per-thread error queue, so a failed load
  // must clear what it pushed and later calls on this thread see no stale error.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(WebSocketTlsContext, ExtensionCallbackAddsTheFingerprintOnlyForItsType) {
  auto ssl = ws_test::client_ssl(pki_);
  // The explicit length of 13 keeps the NUL and "tail" inside the std::string.
  ssl.client_fingerprint = std::string("ab12cd34\0tail", 13);
  ssl_context_wrapper wrapper(log_, ssl, tls13);
  const unsigned char* out = nullptr;
  std::size_t len = 99;
  int alert = 0;
  // For an extension type that is not its own, the callback returns 0 (add nothing), leaves out
  // null and logs nothing. For 60001, its own type, it returns 1 and sets out and len.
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
  // Records carry the source-file prefix; strip_source_prefix removes it before the text is
  // compared.
  EXPECT_EQ(records[0].text.rfind("ssl_context.cpp(", 0), 0u);
  // The fingerprint is never logged in the clear.
  EXPECT_EQ(testing_support::strip_source_prefix(records[0].text),
            "Use fingerprint ab" + std::string(11, '*') + " for ws client ssl hello");
}

}  // namespace
