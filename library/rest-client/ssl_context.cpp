#include "rest-client/ssl_context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

#include "common/exceptions.h"
#include "idl/servant_protocol.pb.h"
#include "qvlog/log.h"

namespace cloud::velkit {

namespace {

struct bio_free {
  void operator()(BIO* b) const { BIO_free(b); }
};
using bio_ptr = std::unique_ptr<BIO, bio_free>;

bio_ptr open_text(const std::string& text) {
  // Length -1: the text ends at its first NUL, as a PEM text does.
  return bio_ptr(BIO_new_mem_buf(text.c_str(), -1));
}

X509* read_certificate(const std::string& pem) {
  const auto bio = open_text(pem);
  if (!bio) throw ssl_error("can't load cert because of BIO_new_mem_buf failed");
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) {
    ERR_clear_error();
    throw ssl_error("can't load cert because of PEM_read_bio_X509 failed");
  }
  return cert;
}

// Hands the configured pass phrase to OpenSSL; an empty one fails the decryption instead of
// letting OpenSSL ask on a terminal.
int pass_phrase_cb(char* buf, int size, int /*rwflag*/, void* userdata) {
  const auto* pass = static_cast<const std::string*>(userdata);
  if (pass->empty() || pass->size() > static_cast<std::size_t>(size)) return 0;
  std::memcpy(buf, pass->data(), pass->size());
  return static_cast<int>(pass->size());
}

// The fingerprint for the log: its first two characters, the rest masked.
std::string masked(const std::string& fingerprint) {
  std::string out = fingerprint;
  for (std::size_t i = 2; i < out.size(); ++i)
    out[i] = '*';
  return out;
}

}  // namespace

ssl_context::ssl_context(const qvlog::sublogger& logger, const cloud::settings::SSLT& ssl) : log_(logger) {
  // Material that was never configured (a TLS folder without the file, say) is named here:
  // the designed failures below do not tell a missing client certificate from a bad CA text,
  // and an empty CA list only shows later as a failed verification of every connection.
  if (ssl.ca_certificates.empty()) {
    QVLOG(log_, qvlog::levels::wrn) << "no CA certificates configured: the service's certificate cannot be verified";
  }
  for (const auto& pem : ssl.ca_certificates)
    ca_certificates_.emplace_back(read_certificate(pem));
  if (ssl.client_certificate.empty()) {
    QVLOG(log_, qvlog::levels::err) << "no client certificate configured";
  }
  client_certificate_.reset(read_certificate(ssl.client_certificate));

  if (ssl.client_key.empty()) {
    QVLOG(log_, qvlog::levels::err) << "no client key configured";
  }
  std::string pass = ssl.key_password;
  const auto bio = open_text(ssl.client_key);
  if (!bio) {
    OPENSSL_cleanse(pass.data(), pass.size());
    throw ssl_error("can't load key because of BIO_new_mem_buf failed");
  }
  client_key_.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, pass_phrase_cb, &pass));
  OPENSSL_cleanse(pass.data(), pass.size());
  if (!client_key_) {
    ERR_clear_error();
    throw ssl_error("can't load key because of PEM_read_bio_PrivateKey failed");
  }
  fingerprint_ = ssl.client_fingerprint;
}

ssl_context::~ssl_context() = default;

CURLcode ssl_context::sslctx_function(CURL* /*curl*/, void* ssl_ctx, void* data) {
  static const std::uint32_t client_ssl_fingerprint_extnum =
      servant_protocol::client_ssl_fingerprint_extension::default_instance().extnum();
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const auto* self = static_cast<const ssl_context*>(data);
  try {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& cert : self->ca_certificates_) {
      if (X509_STORE_add_cert(store, cert.get()) != 1) {
        ERR_clear_error();
        QVLOG(self->log_, qvlog::levels::err) << "error adding certificate";
      }
    }
    // Their results are left to the key check below, which decides.
    SSL_CTX_use_certificate(ctx, self->client_certificate_.get());
    SSL_CTX_use_PrivateKey(ctx, self->client_key_.get());

    const int added = SSL_CTX_add_custom_ext(ctx, client_ssl_fingerprint_extnum, SSL_EXT_CLIENT_HELLO,
                                             add_client_fingerprint_ext_cb, nullptr, data, nullptr, nullptr);
    if (added != 1) {
      ERR_clear_error();
      QVLOG(self->log_, qvlog::levels::err)
          << "SSL_CTX_add_custom_ext() failed: " << added << ", try to connect anyway";
    }

    if (SSL_CTX_check_private_key(ctx) == 1) return CURLE_OK;
    ERR_clear_error();
    QVLOG(self->log_, qvlog::levels::err) << "client's certificate and key don't match";
    return CURLE_SSL_CERTPROBLEM;
  } catch (...) {
    // Only a failing log line can throw here; libcurl must not see an exception.
    return CURLE_SSL_CERTPROBLEM;
  }
}

int ssl_context::add_client_fingerprint_ext_cb(::SSL* /*ssl*/, unsigned int ext_type, unsigned int /*context*/,
                                               const unsigned char** out, std::size_t* outlen, X509* /*x*/,
                                               std::size_t /*chainidx*/, int* /*al*/, void* add_arg) {
  static const std::uint32_t cert_version_ext_num =
      servant_protocol::client_ssl_fingerprint_extension::default_instance().extnum();
  if (ext_type != cert_version_ext_num) return 0;
  const auto* self = static_cast<const ssl_context*>(add_arg);
  try {
    QVLOG(self->log_, qvlog::levels::dbg)
        << "Use fingerprint " << masked(self->fingerprint_) << " for client ssl hello";
  } catch (...) {
    // The extension goes out even when its log line cannot be written.
  }
  *out = reinterpret_cast<const unsigned char*>(self->fingerprint_.c_str());
  *outlen = std::strlen(self->fingerprint_.c_str());
  return 1;
}

}  // namespace cloud::velkit
