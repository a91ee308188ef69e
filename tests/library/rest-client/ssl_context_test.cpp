// The REST TLS material: what loads and what fails, and a real mutual-TLS handshake between
// a client context prepared by the SSL context callback and a server in the same process
// (memory BIOs), which records the fingerprint extension as it arrives.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "capture/capturing_sink.h"
#include "common/exceptions.h"
#include "rest-client/libcurl-wrapper/easy-handle.h"
#include "rest-client/ssl_context.h"
#include "silent_stdin.h"

namespace {

// A PEM block with the given label around a body that is not key material.
std::string pem_block(const std::string& label, const std::string& body) {
  return "-----BEGIN " + label + "-----\n" + body + "\n-----END " + label + "-----\n";
}

using cloud::velkit::ssl_context;
using handle_t = cloud::velkit::easy_handle<cloud::velkit::libcurl_easy_handle_traits>;

// --- a throwaway PKI, made at run time --------------------------------------------------

struct pem_pair {
  std::string cert;
  std::string key;
  EVP_PKEY* pkey = nullptr;  // owned by the fixture below
  X509* x509 = nullptr;
};

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

std::string key_to_pem(EVP_PKEY* key, const char* pass = nullptr) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (pass == nullptr) {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, const_cast<char*>(pass));
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Signs a new certificate for a new RSA key; a null issuer makes it a self-signed CA.
pem_pair make_cert(const char* cn, const pem_pair* issuer, bool ca, const char* san = nullptr, unsigned bits = 2048) {
  static long serial = 1;
  pem_pair out;
  out.pkey = EVP_RSA_gen(bits);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
  X509_set_pubkey(cert, out.pkey);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->x509) : name);
  add_ext(cert, issuer ? issuer->x509 : cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (san != nullptr) add_ext(cert, issuer ? issuer->x509 : cert, NID_subject_alt_name, san);
  X509_sign(cert, issuer ? issuer->pkey : out.pkey, EVP_sha256());
  out.x509 = cert;
  out.cert = to_pem(cert);
  out.key = key_to_pem(out.pkey);
  return out;
}

struct pki {
  pem_pair ca = make_cert("test CA", nullptr, true);
  pem_pair other_ca = make_cert("other CA", nullptr, true);
  pem_pair server = make_cert("localhost", &ca, false, "DNS:localhost");
  pem_pair client = make_cert("client", &ca, false);
  pem_pair stranger = make_cert("stranger", &ca, false);         // its key does not match `client`
  pem_pair weak = make_cert("weak", &ca, false, nullptr, 1024);  // 80 bits of security
  std::string client_key_encrypted = key_to_pem(client.pkey, "s3cret pass");

  ~pki() {
    for (pem_pair* p : {&ca, &other_ca, &server, &client, &stranger, &weak}) {
      X509_free(p->x509);
      EVP_PKEY_free(p->pkey);
    }
  }
};

const pki& shared_pki() {
  static const pki instance;
  return instance;
}

cloud::settings::SSLT material(const std::string& fingerprint = "fp123456") {
  const auto& p = shared_pki();
  cloud::settings::SSLT ssl;
  ssl.ca_certificates = {p.ca.cert};
  ssl.client_certificate = p.client.cert;
  ssl.client_key = p.client.key;
  ssl.client_fingerprint = fingerprint;
  return ssl;
}

// --- an in-process handshake ------------------------------------------------------------

struct handshake_result {
  bool ok = false;
  bool extension_seen = false;
  std::string extension;  // the bytes of extension 60001 as the server received them
  bool client_cert_seen = false;
  CURLcode callback_result = CURLE_OK;
};

int record_client_hello(SSL* ssl, int* /*al*/, void* arg) {
  auto* result = static_cast<handshake_result*>(arg);
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  if (SSL_client_hello_get0_ext(ssl, 60001, &data, &size) == 1) {
    result->extension_seen = true;
    result->extension.assign(reinterpret_cast<const char*>(data), size);
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

handshake_result handshake(const ssl_context& context) {
  handshake_result result;
  const auto& p = shared_pki();

  SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(server_ctx, p.server.x509);
  SSL_CTX_use_PrivateKey(server_ctx, p.server.pkey);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(server_ctx), p.ca.x509);
  SSL_CTX_set_verify(server_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // A server sees an extension in its ClientHello callback only when it knows the type.
  SSL_CTX_add_custom_ext(server_ctx, 60001, SSL_EXT_CLIENT_HELLO, nullptr, nullptr, nullptr, nullptr, nullptr);
  SSL_CTX_set_client_hello_cb(server_ctx, record_client_hello, &result);

  // The client context starts empty, as libcurl's does once the CA file and path are unset:
  // only the callback's CA certificates are trusted.
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(client_ctx, SSL_VERIFY_PEER, nullptr);
  result.callback_result = handle_t::sslctx_function(nullptr, client_ctx, const_cast<ssl_context*>(&context));

  SSL* server = SSL_new(server_ctx);
  SSL* client = SSL_new(client_ctx);
  SSL_set_tlsext_host_name(client, "localhost");
  SSL_set1_host(client, "localhost");
  BIO* client_side = nullptr;
  BIO* server_side = nullptr;
  BIO_new_bio_pair(&client_side, 0, &server_side, 0);
  SSL_set_bio(client, client_side, client_side);
  SSL_set_bio(server, server_side, server_side);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);

  bool client_done = false;
  bool server_done = false;
  for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
    if (!client_done) {
      const int rc = SSL_do_handshake(client);
      if (rc == 1)
        client_done = true;
      else if (SSL_get_error(client, rc) != SSL_ERROR_WANT_READ)
        break;
    }
    if (!server_done) {
      const int rc = SSL_do_handshake(server);
      if (rc == 1)
        server_done = true;
      else if (SSL_get_error(server, rc) != SSL_ERROR_WANT_READ)
        break;
    }
  }
  result.ok = client_done && server_done;
  if (X509* peer = SSL_get1_peer_certificate(server)) {
    result.client_cert_seen = X509_cmp(peer, p.client.x509) == 0;
    X509_free(peer);
  }
  ERR_clear_error();
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(client_ctx);
  SSL_CTX_free(server_ctx);
  return result;
}

// --- tests ------------------------------------------------------------------------------

// Material that does not load fails with the designed text, followed by what is wrong and
// where the value came from (a file of the TLS folder or a setter); the text itself is never
// shown. The error line says the same.
TEST(SslContext, LoadingFailures) {
  const auto& p = shared_pki();
  struct failure_case {
    const char* what;
    cloud::settings::SSLT ssl;
    std::string text;
  };
  std::vector<failure_case> cases;
  auto add = [&](const char* what, auto change, const std::string& text) {
    auto ssl = material();
    change(ssl);
    cases.push_back({what, ssl, text});
  };
  const std::string cert_failed = "can't load cert because of PEM_read_bio_X509 failed: ";
  const std::string key_failed = "can't load key because of PEM_read_bio_PrivateKey failed: ";
  add(
      "empty CA text", [](auto& s) { s.ca_certificates = {""}; }, cert_failed + "the CA certificate text is empty");
  add(
      "CA text of a key", [&](auto& s) { s.ca_certificates = {p.ca.key}; },
      cert_failed +
          "the CA certificate text holds a PRIVATE KEY block, not a certificate "
          "(are the key and the certificate swapped?)");
  add(
      "CA bundle with a broken second block",
      [&](auto& s) { s.ca_certificates = {p.ca.cert + pem_block("CERTIFICATE", "AAAA")}; },
      cert_failed + "the CA certificate text holds a block after its certificate 1 that does not read");
  add(
      "second of two CA texts, from a setter",
      [&](auto& s) {
        s.ca_certificates = {p.ca.cert, "garbage"};
        s.ca_certificates_origin = "set_ssl_ctx_ex";
      },
      cert_failed + "the CA certificate text 2 of 2 given to set_ssl_ctx_ex is not PEM text");
  add(
      "file names given for the texts",
      [](auto& s) {
        s.ca_certificates = {"/etc/tls/ca.pem"};
        s.ca_certificates_origin = "set_ssl_ctx";
      },
      cert_failed +
          "the CA certificate text given to set_ssl_ctx is not PEM text "
          "(it reads like a file name: the file's contents belong there)");
  add(
      "client certificate and key swapped",
      [&](auto& s) {
        s.client_certificate = p.client.key;
        s.client_key = p.client.cert;
        s.client_certificate_origin = s.client_key_origin = "set_ssl_ctx";
      },
      cert_failed +
          "the client certificate given to set_ssl_ctx holds a PRIVATE KEY block, not a certificate "
          "(are the key and the certificate swapped?)");
  add(
      "key that is a certificate, from the TLS folder",
      [&](auto& s) {
        s.client_key = p.client.cert;
        s.client_key_origin = "/etc/tls/client.key";
      },
      key_failed +
          "the client key in /etc/tls/client.key holds a CERTIFICATE block, not a private key "
          "(are the key and the certificate swapped?)");
  add(
      "client certificate that is a file name",
      [](auto& s) {
        s.client_certificate = "client.pem";
        s.client_certificate_origin = "set_client_ssl_ctx";
      },
      cert_failed +
          "the client certificate given to set_client_ssl_ctx is not PEM text "
          "(it reads like a file name: the file's contents belong there)");
  add(
      "garbage key", [](auto& s) { s.client_key = pem_block("PRIVATE KEY", "AAAA"); },
      key_failed + "the client key holds a private key that does not read");
  add(
      "encrypted key, wrong pass phrase",
      [&](auto& s) {
        s.client_key = p.client_key_encrypted;
        s.key_password = "wrong";
      },
      key_failed + "the client key is encrypted and its pass phrase does not open it");
  add(
      "encrypted key, no pass phrase", [&](auto& s) { s.client_key = p.client_key_encrypted; },
      key_failed + "the client key is encrypted and no pass phrase was given");
  for (const auto& c : cases) {
    auto cap = testing_support::capturing_sink::create();
    const auto log = cap->sublogger("rest");
    std::string error;
    try {
      ssl_context context(log, c.ssl);
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const cloud::velkit::ssl_error& e) {
      error = e.what();
      EXPECT_EQ(error, c.text) << c.what;
    }
    const auto lines = cap->texts_up_to(qvlog::levels::err);
    ASSERT_EQ(lines.size(), 1u) << c.what;
    try {
      ssl_context again(log, c.ssl);
    } catch (const cloud::velkit::ssl_error& e) {
      EXPECT_EQ(std::string(e.what()), error) << c.what << ": the same material fails the same way again";
    }
    const std::string problem = error.substr(error.find(": ") + 2);
    EXPECT_TRUE(lines[0].ends_with(") " + problem)) << c.what << ": " << lines[0];
    EXPECT_EQ(lines[0].find("BEGIN"), std::string::npos) << c.what << ": the line shows the text";
  }
  auto cap = testing_support::capturing_sink::create();
  const auto log = cap->sublogger("rest");
  EXPECT_EQ(ERR_peek_error(), 0u) << "a failed load leaves nothing on the OpenSSL error queue";

  auto encrypted = material();
  encrypted.client_key = p.client_key_encrypted;
  encrypted.key_password = "s3cret pass";
  EXPECT_NO_THROW(ssl_context(log, encrypted));
  auto plain_with_pass = material();
  plain_with_pass.key_password = "not needed";  // an unencrypted key ignores the pass phrase
  EXPECT_NO_THROW(ssl_context(log, plain_with_pass));
  auto bundle = material();
  bundle.ca_certificates = {p.other_ca.cert + p.ca.cert, p.other_ca.cert};
  EXPECT_EQ(ssl_context(log, bundle).ca_certificate_count(), 3u);
}

// No read of the material asks for a pass phrase: OpenSSL, given no callback, would print
// "Enter PEM pass phrase:" for an encrypted block and read the terminal or standard input,
// which belong to the embedding program (to the supervisor, in the daemon). Each case runs
// in a child without a terminal whose standard input never answers, under a watchdog: an
// encrypted block where a certificate belongs is a named mistake, and an encrypted key
// without its pass phrase fails as before, at once.
TEST(SslContext, NoReadAsksForAPassPhrase) {
  const auto& p = shared_pki();
  const std::string cert_failed = "can't load cert because of PEM_read_bio_X509 failed: ";
  const std::string encrypted =
      "holds an encrypted block (Proc-Type: 4,ENCRYPTED), and a certificate is never encrypted";
  struct prompt_case {
    const char* what;
    cloud::settings::SSLT ssl;
    std::string text;
  };
  std::vector<prompt_case> cases;
  auto add = [&](const char* what, auto change, const std::string& text) {
    auto ssl = material();
    change(ssl);
    cases.push_back({what, ssl, text});
  };
  add(
      "encrypted CA text, from the TLS folder",
      [&](auto& s) {
        s.ca_certificates = {testing_support::with_encrypted_block(p.ca.cert)};
        s.ca_certificates_origin = "/etc/tls/ca.pem";
      },
      cert_failed + "the CA certificate text in /etc/tls/ca.pem " + encrypted);
  add(
      "CA bundle whose second block is encrypted",
      [&](auto& s) { s.ca_certificates = {p.ca.cert + testing_support::with_encrypted_block(p.other_ca.cert)}; },
      cert_failed +
          "the CA certificate text holds an encrypted block after its certificate 1 (Proc-Type: 4,ENCRYPTED), and a "
          "certificate is never encrypted");
  add(
      "encrypted client certificate, from a setter",
      [&](auto& s) {
        s.client_certificate = testing_support::with_encrypted_block(p.client.cert);
        s.client_certificate_origin = "set_ssl_ctx";
      },
      cert_failed + "the client certificate given to set_ssl_ctx " + encrypted);
  add(
      "encrypted key, no pass phrase",
      [&](auto& s) { s.client_key = testing_support::with_encrypted_block(p.client.key); },
      "can't load key because of PEM_read_bio_PrivateKey failed: the client key is encrypted and no pass phrase was "
      "given");
  for (const auto& c : cases) {
    const auto child = testing_support::run_with_silent_stdin([&c] {
      auto cap = testing_support::capturing_sink::create();
      try {
        ssl_context context(cap->sublogger("rest"), c.ssl);
      } catch (const cloud::velkit::ssl_error& e) {
        std::fputs(e.what(), stdout);
        return 0;
      }
      return 1;
    });
    EXPECT_FALSE(child.timed_out) << c.what << ": the read waits for standard input\n" << child.err;
    EXPECT_EQ(child.status, 0) << c.what << ": loaded";
    EXPECT_EQ(child.out, c.text) << c.what;
    EXPECT_EQ(child.err.find("pass phrase"), std::string::npos) << c.what << ": " << child.err;
  }
}

// The diagnosis names the first block's label only when it is a known PEM label; any other
// text between "-----BEGIN " and "-----" (damaged or crafted material, key bytes, a line
// break) is "an unknown block", never quoted in the error or the line.
TEST(SslContext, OnlyKnownPemLabelsAreNamed) {
  enum class slot { ca, certificate, key };
  const struct label_case {
    const char* what;
    slot where;
    std::string text;
    std::string problem;
  } cases[] = {
      {"key bytes as the key's label", slot::key, pem_block("MHcCAQEEIBkS3cr3tK3yM4t3r14lZ9", "AAAA"),
       "the client key given to set_ssl_ctx holds an unknown block, not a private key"},
      {"a crafted certificate label", slot::certificate, pem_block("s3cr3t-l4b3l", "AAAA"),
       "the client certificate given to set_ssl_ctx holds an unknown block, not a certificate"},
      {"a CA label with a line break", slot::ca, "-----BEGIN SECRET\nMATERIAL-----\nAAAA\n",
       "the CA certificate text given to set_ssl_ctx holds an unknown block, not a certificate"},
      {"a known label with more after it", slot::key, pem_block("PRIVATE KEY 0xs3cr3t", "AAAA"),
       "the client key given to set_ssl_ctx holds an unknown block, not a private key"},
      {"a known label in lower case", slot::certificate, pem_block("certificate", "AAAA"),
       "the client certificate given to set_ssl_ctx holds an unknown block, not a certificate"},
      {"a long unterminated label", slot::key, "-----BEGIN " + std::string(100, 'Q') + "\nAAAA\n",
       "the client key given to set_ssl_ctx holds an unknown block, not a private key"},
      // Known labels are named.
      {"an RSA key as the certificate", slot::certificate, pem_block("RSA PRIVATE KEY", "AAAA"),
       "the client certificate given to set_ssl_ctx holds a RSA PRIVATE KEY block, not a certificate "
       "(are the key and the certificate swapped?)"},
      {"a public key as the key", slot::key, pem_block("PUBLIC KEY", "AAAA"),
       "the client key given to set_ssl_ctx holds a PUBLIC KEY block, not a private key"},
      {"a request as the CA", slot::ca, pem_block("CERTIFICATE REQUEST", "AAAA"),
       "the CA certificate text given to set_ssl_ctx holds a CERTIFICATE REQUEST block, not a certificate"},
      {"a damaged EC key", slot::key, pem_block("EC PRIVATE KEY", "AAAA"),
       "the client key given to set_ssl_ctx holds a private key that does not read"},
  };
  for (const auto& c : cases) {
    auto cap = testing_support::capturing_sink::create();
    const auto log = cap->sublogger("rest");
    auto ssl = material();
    ssl.ca_certificates_origin = ssl.client_certificate_origin = ssl.client_key_origin = "set_ssl_ctx";
    const std::string designed = c.where == slot::key ? "can't load key because of PEM_read_bio_PrivateKey failed: "
                                                      : "can't load cert because of PEM_read_bio_X509 failed: ";
    (c.where == slot::ca    ? ssl.ca_certificates[0]
     : c.where == slot::key ? ssl.client_key
                            : ssl.client_certificate) = c.text;
    try {
      ssl_context context(log, ssl);
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const cloud::velkit::ssl_error& e) {
      EXPECT_EQ(std::string(e.what()), designed + c.problem) << c.what;
    }
    const auto lines = cap->texts_up_to(qvlog::levels::err);
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_TRUE(lines[0].ends_with(") " + c.problem)) << c.what << ": " << lines[0];
  }
}

// Material that was never configured is named in the error the caller gets and in the log.
TEST(SslContext, MissingMaterialIsNamed) {
  struct missing_case {
    const char* what;
    void (*change)(cloud::settings::SSLT&);
    std::string error;
    std::string line;
  };
  const missing_case cases[] = {
      {"CA list", [](cloud::settings::SSLT& s) { s.ca_certificates.clear(); },
       "no CA certificates configured: the service's certificate cannot be verified",
       "no CA certificates configured: the service's certificate cannot be verified"},
      {"client certificate", [](cloud::settings::SSLT& s) { s.client_certificate.clear(); },
       "can't load cert because of PEM_read_bio_X509 failed: no client certificate configured",
       "no client certificate configured"},
      {"client key", [](cloud::settings::SSLT& s) { s.client_key.clear(); },
       "can't load key because of PEM_read_bio_PrivateKey failed: no client key configured",
       "no client key configured"},
      // Left empty by the TLS folder: its note says which file and why.
      {"CA list from the folder",
       [](cloud::settings::SSLT& s) {
         s.ca_certificates.clear();
         s.ca_certificates_note = "/etc/tls/ca.pem missing";
       },
       "no CA certificates configured (/etc/tls/ca.pem missing): the service's certificate cannot be verified",
       "no CA certificates configured (/etc/tls/ca.pem missing): the service's certificate cannot be verified"},
      {"client certificate from the folder",
       [](cloud::settings::SSLT& s) {
         s.client_certificate.clear();
         s.client_certificate_note = "/etc/tls/client.pem unreadable (Permission denied)";
       },
       "can't load cert because of PEM_read_bio_X509 failed: no client certificate configured "
       "(/etc/tls/client.pem unreadable (Permission denied))",
       "no client certificate configured (/etc/tls/client.pem unreadable (Permission denied))"},
      // Emptied through a setter: the setter is named.
      {"client certificate emptied by a setter",
       [](cloud::settings::SSLT& s) {
         s.client_certificate.clear();
         s.client_certificate_origin = "set_ssl_ctx";
       },
       "can't load cert because of PEM_read_bio_X509 failed: no client certificate configured (emptied by set_ssl_ctx)",
       "no client certificate configured (emptied by set_ssl_ctx)"},
      {"client key from the folder",
       [](cloud::settings::SSLT& s) {
         s.client_key.clear();
         s.client_key_note = "/etc/tls/client.key empty";
       },
       "can't load key because of PEM_read_bio_PrivateKey failed: no client key configured (/etc/tls/client.key empty)",
       "no client key configured (/etc/tls/client.key empty)"},
  };
  for (const auto& c : cases) {
    auto cap = testing_support::capturing_sink::create();
    const auto log = cap->sublogger("rest");
    auto ssl = material();
    c.change(ssl);
    try {
      ssl_context context(log, ssl);
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const cloud::velkit::ssl_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.what;
    }
    EXPECT_EQ(cap->texts_up_to(qvlog::levels::err).size(), 1u) << c.what;
    EXPECT_TRUE(cap->contains("ssl_context.cpp(")) << c.what;
    EXPECT_TRUE(cap->contains(c.line)) << c.what;
  }

  // Complete material logs nothing at warning level or above; the fingerprint is optional.
  auto cap = testing_support::capturing_sink::create();
  const auto log = cap->sublogger("rest");
  const ssl_context complete(log, material(""));
  EXPECT_TRUE(cap->texts_up_to(qvlog::levels::wrn).empty());
}

TEST(SslContext, MutualHandshakeCarriesTheFingerprint) {
  struct fingerprint_case {
    std::string configured;
    std::string sent;
  };
  const fingerprint_case cases[] = {
      {"fp123456", "fp123456"},
      {"", ""},  // the extension goes out with no data
      {std::string("ab\0cd", 5), "ab"},
  };
  for (const auto& c : cases) {
    auto cap = testing_support::capturing_sink::create();
    const auto log = cap->sublogger("rest");
    const ssl_context context(log, material(c.configured));
    const auto result = handshake(context);
    EXPECT_EQ(result.callback_result, CURLE_OK);
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.client_cert_seen);
    EXPECT_TRUE(result.extension_seen);
    EXPECT_EQ(result.extension, c.sent);
  }

  // The log shows the whole fingerprint text, masked after its first two characters.
  auto cap = testing_support::capturing_sink::create();
  const auto log = cap->sublogger("rest");
  handshake(ssl_context(log, material("fp123456")));
  // The TLS callbacks belong to the easy handle and log under its file name.
  const auto texts = cap->texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].starts_with("easy-handle.cpp(")) << texts[0];
  EXPECT_TRUE(cap->contains("Use fingerprint fp****** for client ssl hello"));
  EXPECT_FALSE(cap->contains("fp123456"));
}

// A CA text may hold several certificates (a rotation): every one of them is trusted.
TEST(SslContext, EveryCertificateOfEveryCaTextIsTrusted) {
  const auto& p = shared_pki();
  auto cap = testing_support::capturing_sink::create();
  const auto log = cap->sublogger("rest");
  const struct {
    const char* what;
    std::vector<std::string> texts;
    bool trusted;
  } cases[] = {
      {"server's CA second in one text", {p.other_ca.cert + p.ca.cert}, true},
      {"server's CA first in one text", {p.ca.cert + p.other_ca.cert}, true},
      {"separate texts", {p.other_ca.cert, p.ca.cert}, true},
      {"second text a bundle", {p.other_ca.cert, p.other_ca.cert + p.ca.cert}, true},
      {"server's CA absent", {p.other_ca.cert + p.other_ca.cert}, false},
  };
  for (const auto& c : cases) {
    auto ssl = material();
    ssl.ca_certificates = c.texts;
    EXPECT_EQ(handshake(ssl_context(log, ssl)).ok, c.trusted) << c.what;
  }
}

// The security level of a TLS client context as OpenSSL makes it by default (the system's
// configuration included), which both transports' contexts have.
int default_security_level() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  const int level = SSL_CTX_get_security_level(ctx);
  SSL_CTX_free(ctx);
  return level;
}

// The client certificate and key are judged as the transports use them, together in one
// context: a key of another pair and a pair that OpenSSL's default security level refuses
// fail the loading (as every handshake would fail), each named for what it is, with the
// values' origins and never the material; the error line says the same.
TEST(SslContext, CertificateAndKeyAreJudgedTogether) {
  const auto& p = shared_pki();
  const int level = default_security_level();
  ASSERT_GE(level, 2) << "an RSA-1024 key passes this machine's default security level";
  const std::string too_small =
      "has a key too small for OpenSSL's security level " + std::to_string(level) + " (ee key too small)";
  const struct pair_case {
    const char* what;
    std::string cert, key;
    std::string origin_cert, origin_key;
    std::string error;  // empty: loads
  } cases[] = {
      {"the pair", p.client.cert, p.client.key, "/etc/tls/client.pem", "/etc/tls/client.key", ""},
      {"a key of another pair, from the TLS folder", p.client.cert, p.stranger.key, "/etc/tls/client.pem",
       "/etc/tls/client.key",
       "the client key in /etc/tls/client.key does not belong to the client certificate in /etc/tls/client.pem"},
      {"a key of another pair, from a setter", p.client.cert, p.stranger.key, "set_ssl_ctx", "set_client_ssl_ctx",
       "the client key given to set_client_ssl_ctx does not belong to the client certificate given to set_ssl_ctx"},
      {"a key of another pair, no origin", p.weak.cert, p.client.key, "", "",
       "the client key does not belong to the client certificate"},
      {"an RSA-1024 pair, from the TLS folder", p.weak.cert, p.weak.key, "/etc/tls/client.pem", "/etc/tls/client.key",
       "the client certificate in /etc/tls/client.pem " + too_small},
      {"an RSA-1024 pair, from a setter", p.weak.cert, p.weak.key, "set_ssl_ctx", "set_ssl_ctx",
       "the client certificate given to set_ssl_ctx " + too_small},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cap = testing_support::capturing_sink::create();
    const auto log = cap->sublogger("rest");
    auto ssl = material();
    ssl.client_certificate = c.cert;
    ssl.client_key = c.key;
    ssl.client_certificate_origin = c.origin_cert;
    ssl.client_key_origin = c.origin_key;
    try {
      const ssl_context context(log, ssl);
      EXPECT_EQ(c.error, "") << "loaded";
      EXPECT_EQ(handshake(context).ok, true);
    } catch (const cloud::velkit::ssl_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    const auto lines = cap->texts_up_to(qvlog::levels::err);
    if (c.error.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("ssl_context.cpp(")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(") " + c.error)) << lines[0];
    EXPECT_EQ(lines[0].find("BEGIN"), std::string::npos) << "the line shows the material";
    EXPECT_EQ(ERR_peek_error(), 0u) << "the refusal leaves nothing on the OpenSSL error queue";
  }
}

// The SSL context callback installs the pair with each use call's result checked, and names
// the reason of a refusal as it is: a context whose security level is above the material's
// (libcurl's context with a stricter system configuration, say) refuses the certificate for
// its key's size, which is no mismatch, and every transfer fails with 58.
TEST(SslContext, CallbackNamesWhyItsContextRefusesThePair) {
  auto cap = testing_support::capturing_sink::create();
  const auto log = cap->sublogger("rest");
  auto ssl = material();
  ssl.client_certificate_origin = "/etc/tls/client.pem";
  const ssl_context good(log, ssl);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 4);  // 192 bits; an RSA-2048 key gives 112
  EXPECT_EQ(handle_t::sslctx_function(nullptr, ctx, const_cast<ssl_context*>(&good)), CURLE_SSL_CERTPROBLEM);
  const auto lines = cap->texts_up_to(qvlog::levels::err);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("easy-handle.cpp(")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(
      ") the client certificate in /etc/tls/client.pem has a key too small for OpenSSL's security level 4 (ee key "
      "too small)"))
      << lines[0];
  EXPECT_FALSE(cap->contains("don't match"));
  EXPECT_EQ(ERR_peek_error(), 0u);
  SSL_CTX_free(ctx);

  // A second registration of the extension on one context fails, is logged and passed over.
  cap->clear();
  ctx = SSL_CTX_new(TLS_client_method());
  EXPECT_EQ(handle_t::sslctx_function(nullptr, ctx, const_cast<ssl_context*>(&good)), CURLE_OK);
  EXPECT_EQ(handle_t::sslctx_function(nullptr, ctx, const_cast<ssl_context*>(&good)), CURLE_OK);
  EXPECT_TRUE(cap->contains("SSL_CTX_add_custom_ext() failed: 0, try to connect anyway"));
  SSL_CTX_free(ctx);
  ERR_clear_error();
}

TEST(SslContext, AddCallbackIgnoresOtherExtensionTypes) {
  auto cap = testing_support::capturing_sink::create();
  const auto log = cap->sublogger("rest");
  const ssl_context context(log, material());
  const unsigned char* out = nullptr;
  std::size_t outlen = 77;
  EXPECT_EQ(handle_t::add_client_fingerprint_ext_cb(nullptr, 60002, SSL_EXT_CLIENT_HELLO, &out, &outlen, nullptr, 0,
                                                    nullptr, const_cast<ssl_context*>(&context)),
            0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(outlen, 77u);
  EXPECT_EQ(cap->size(), 0u);
}

}  // namespace
