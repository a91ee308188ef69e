#include "websocket_client/ssl_context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "idl/servant_protocol.pb.h"
#include "qvlog/log.h"
#include "rest-client/ssl_context.h"

namespace cloud::velkit {

namespace {

// The failure of `step` as Boost's context reports one: the OpenSSL error (or, when OpenSSL
// reported none, EINVAL), after what is wrong with the value when that is known.
[[noreturn]] void fail(unsigned long error, const char* step, const std::string& fault = {}) {
  ERR_clear_error();
  const boost::system::error_code code =
      error != 0 ? boost::system::error_code(static_cast<int>(error), boost::asio::error::get_ssl_category())
                 : boost::system::error_code(EINVAL, boost::system::system_category());
  throw boost::system::system_error(code, fault.empty() ? std::string(step) : std::string(step) + ": " + fault);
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

  // The material is read as the REST path reads it (tls_read): the same texts give the same
  // certificates and keys, the same mistakes the same names, under this context's steps.
  // Each CA text holds one or more certificates; every one of them is trusted.
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  std::vector<tls_read::x509_ptr> certificates;
  if (auto refused = tls_read::read_ca_certificates(ssl.ca_certificates, ssl.ca_certificates_origin, certificates))
    fail(refused->error, "add_certificate_authority", refused->problem);
  for (const auto& cert : certificates) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) fail(ERR_get_error(), "add_certificate_authority");
  }

  const std::string key_name = tls_text::named("client key", ssl.client_key_origin);
  tls_read::pkey_ptr key;
  if (auto refused = tls_read::read_private_key(ssl.client_key, ssl.key_password, key_name, key))
    fail(refused->error, "use_private_key", refused->problem);

  const std::string certificate_name = tls_text::named("client certificate", ssl.client_certificate_origin);
  tls_read::x509_ptr certificate;
  if (auto refused = tls_read::read_certificate(ssl.client_certificate, certificate_name, certificate))
    fail(refused->error, "use_certificate", refused->problem);

  // Installed as the REST path installs them, each call's result checked: a key of another
  // pair or a certificate the security level refuses fails here, named, instead of every
  // handshake going out without a client certificate.
  if (auto refused = tls_read::use_client_pair(native, certificate.get(), key.get(), certificate_name, key_name)) {
    fail(refused->error, refused->step == tls_read::pair_step::key ? "use_private_key" : "use_certificate",
         refused->problem);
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
