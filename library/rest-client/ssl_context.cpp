#include "rest-client/ssl_context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

#include "common/exceptions.h"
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

// Every certificate of one CA text (a bundle, as during a rotation), in text order. A text
// without a certificate, or with a block that does not read, fails like a bad certificate.
template <typename List>
void read_ca_certificates(const std::string& pem, List& out) {
  const auto bio = open_text(pem);
  if (!bio) throw ssl_error("can't load cert because of BIO_new_mem_buf failed");
  for (std::size_t read = 0;; ++read) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      const unsigned long error = ERR_peek_last_error();
      ERR_clear_error();
      const bool text_ended = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
      if (read > 0 && text_ended) return;
      throw ssl_error("can't load cert because of PEM_read_bio_X509 failed");
    }
    out.emplace_back(cert);
  }
}

// Hands the configured pass phrase to OpenSSL; an empty one fails the decryption instead of
// letting OpenSSL ask on a terminal.
int pass_phrase_cb(char* buf, int size, int /*rwflag*/, void* userdata) {
  const auto* pass = static_cast<const std::string*>(userdata);
  if (pass->empty() || pass->size() > static_cast<std::size_t>(size)) return 0;
  std::memcpy(buf, pass->data(), pass->size());
  return static_cast<int>(pass->size());
}

}  // namespace

ssl_context::ssl_context(const qvlog::sublogger& logger, const cloud::settings::SSLT& ssl) : log_(logger) {
  // Material that was never configured (a TLS folder without the file, say) is named in the
  // error the caller gets: the designed failures do not tell a missing client certificate
  // from a bad one, and an empty CA list would only show later as a failed verification of
  // every connection. The note of the TLS folder, when it left the value empty, says which
  // file and why.
  const auto missing = [this](std::string what, const std::string& note, const char* consequence,
                              const std::string& designed) {
    if (!note.empty()) what += " (" + note + ")";
    what += consequence;
    QVLOG(log_, qvlog::levels::err) << what;
    throw ssl_error(designed.empty() ? what : designed + ": " + what);
  };
  if (ssl.ca_certificates.empty())
    missing("no CA certificates configured", ssl.ca_certificates_note, ": the service's certificate cannot be verified",
            "");
  for (const auto& pem : ssl.ca_certificates)
    read_ca_certificates(pem, ca_certificates_);
  if (ssl.client_certificate.empty())
    missing("no client certificate configured", ssl.client_certificate_note, "",
            "can't load cert because of PEM_read_bio_X509 failed");
  client_certificate_.reset(read_certificate(ssl.client_certificate));

  if (ssl.client_key.empty())
    missing("no client key configured", ssl.client_key_note, "",
            "can't load key because of PEM_read_bio_PrivateKey failed");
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

}  // namespace cloud::velkit
