#include "websocket_client/ssl_context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "idl/servant_protocol.pb.h"
#include "qvlog/log.h"
#include "rest-client/ssl_context.h"

namespace cloud::velkit {

namespace {

// Hands the configured pass phrase to OpenSSL. An empty one fails the decryption instead of
// letting OpenSSL ask for it on a terminal.
int pass_phrase_cb(char* buf, int size, int /*rwflag*/, void* userdata) {
  const auto* pass = static_cast<const std::string*>(userdata);
  if (pass == nullptr || pass->empty() || pass->size() > static_cast<std::size_t>(size)) return 0;
  std::memcpy(buf, pass->data(), pass->size());
  return static_cast<int>(pass->size());
}

struct bio_free {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct x509_free {
  void operator()(X509* x) const { X509_free(x); }
};

// The failure of `step` with the OpenSSL error, as Boost's context reports one; `fault`,
// when given, says what is wrong with the value before the error's own text.
[[noreturn]] void fail(unsigned long error, const char* step, const std::string& fault = {}) {
  ERR_clear_error();
  const boost::system::error_code code(static_cast<int>(error), boost::asio::error::get_ssl_category());
  throw boost::system::system_error(code, fault.empty() ? std::string(step) : std::string(step) + ": " + fault);
}

// Reads the next certificate of `bio` without ever prompting (see tls_text::no_pass_phrase);
// null at the text's end or on a failure, with the OpenSSL error in `error`.
std::unique_ptr<X509, x509_free> next_certificate(BIO* bio, bool& encrypted, unsigned long& error) {
  ERR_clear_error();
  encrypted = false;
  std::unique_ptr<X509, x509_free> cert(PEM_read_bio_X509(bio, nullptr, tls_text::no_pass_phrase, &encrypted));
  error = cert ? 0 : ERR_get_error();
  return cert;
}

std::unique_ptr<BIO, bio_free> open_text(const std::string& text) {
  return std::unique_ptr<BIO, bio_free>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The fingerprint for the log: its first two characters, the rest masked.
std::string masked(const std::string& fingerprint) {
  std::string out = fingerprint;
  for (std::size_t i = 2; i < out.size(); ++i)
    out[i] = '*';
  return out;
}

}  // namespace

ssl_context_wrapper::ssl_context_wrapper(const qvlog::sublogger& logger, const cloud::settings::SSLT& ssl,
                                         boost::asio::ssl::context_base::method method)
    : logger_(logger), context_(method), fingerprint_(ssl.client_fingerprint) {
  static const std::uint32_t extension_type =
      servant_protocol::client_ssl_fingerprint_extension::default_instance().extnum();

  SSL_CTX* native = context_.native_handle();

  // Each text holds one or more certificates; every one of them is trusted. Read here, as
  // Boost's add_certificate_authority does, but with a pass-phrase callback: Boost gives
  // OpenSSL none, and OpenSSL would then ask for one on the terminal or standard input.
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  const std::size_t ca_texts = ssl.ca_certificates.size();
  for (std::size_t i = 0; i < ca_texts; ++i) {
    const auto bio = open_text(ssl.ca_certificates[i]);
    if (!bio) fail(ERR_get_error(), "add_certificate_authority");
    for (bool added = false;; added = true) {
      bool encrypted = false;
      unsigned long error = 0;
      const auto cert = next_certificate(bio.get(), encrypted, error);
      if (!cert) {
        if (added && !encrypted && ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE)
          break;
        const std::string what =
            ca_texts == 1 ? std::string("CA certificate text")
                          : "CA certificate text " + std::to_string(i + 1) + " of " + std::to_string(ca_texts);
        fail(error, "add_certificate_authority",
             encrypted ? tls_text::named(what, ssl.ca_certificates_origin) + " " + tls_text::encrypted_certificate
                       : std::string());
      }
      if (X509_STORE_add_cert(store, cert.get()) != 1) fail(ERR_get_error(), "add_certificate_authority");
    }
  }

  std::string pass = ssl.key_password;
  SSL_CTX_set_default_passwd_cb(native, pass_phrase_cb);
  SSL_CTX_set_default_passwd_cb_userdata(native, &pass);
  boost::system::error_code key_error;
  ERR_clear_error();
  context_.use_private_key(boost::asio::buffer(ssl.client_key), boost::asio::ssl::context::pem, key_error);
  SSL_CTX_set_default_passwd_cb_userdata(native, nullptr);
  OPENSSL_cleanse(pass.data(), pass.size());
  if (key_error) throw boost::system::system_error(key_error, "use_private_key");

  // Read here, as Boost's use_certificate does, with a pass-phrase callback (see above).
  {
    const auto bio = open_text(ssl.client_certificate);
    if (!bio) fail(ERR_get_error(), "use_certificate");
    bool encrypted = false;
    unsigned long error = 0;
    const auto cert = next_certificate(bio.get(), encrypted, error);
    if (!cert) {
      fail(error, "use_certificate",
           encrypted ? tls_text::named("client certificate", ssl.client_certificate_origin) + " " +
                           tls_text::encrypted_certificate
                     : std::string());
    }
    ERR_clear_error();
    if (SSL_CTX_use_certificate(native, cert.get()) != 1) fail(ERR_get_error(), "use_certificate");
  }
  // OpenSSL drops a key that does not belong to the certificate without a word; every
  // handshake would then go out without a client certificate.
  if (SSL_CTX_check_private_key(native) != 1) {
    const boost::system::error_code mismatch(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category());
    ERR_clear_error();
    throw boost::system::system_error(mismatch, "use_certificate");
  }

  // The chain is checked against the CAs above; the host name is checked per connection by
  // the session, which knows it.
  context_.set_verify_mode(boost::asio::ssl::verify_peer);

  const int added =
      SSL_CTX_add_custom_ext(native, extension_type, SSL_EXT_CLIENT_HELLO,
                             &ssl_context_wrapper::add_client_fingerprint_ext_cb, nullptr, this, nullptr, nullptr);
  if (added != 1) {
    ERR_clear_error();
    QVLOG(logger_, qvlog::levels::err) << "SSL_CTX_add_custom_ext() failed: " << added << ", create context anyway";
  }
}

int ssl_context_wrapper::add_client_fingerprint_ext_cb(SSL* /*ssl*/, unsigned int ext_type, unsigned int /*context*/,
                                                       const unsigned char** out, std::size_t* outlen, X509* /*x*/,
                                                       std::size_t /*chainidx*/, int* /*al*/, void* add_arg) {
  static const std::uint32_t extension_type =
      servant_protocol::client_ssl_fingerprint_extension::default_instance().extnum();
  if (ext_type != extension_type) return 0;
  const auto* self = static_cast<const ssl_context_wrapper*>(add_arg);
  try {
    QVLOG(self->logger_, qvlog::levels::dbg)
        << "Use fingerprint " << masked(self->fingerprint_) << " for ws client ssl hello";
  } catch (...) {
    // OpenSSL must not see an exception; the extension goes out without its log line.
  }
  *out = reinterpret_cast<const unsigned char*>(self->fingerprint_.c_str());
  *outlen = std::strlen(self->fingerprint_.c_str());
  return 1;
}

}  // namespace cloud::velkit
