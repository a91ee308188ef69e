#include "websocket_client/ssl_context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <cstring>

#include "idl/servant_protocol.pb.h"
#include "qvlog/log.h"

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

  // Each text holds one or more certificates; every one of them is trusted.
  for (const auto& pem : ssl.ca_certificates) {
    context_.add_certificate_authority(boost::asio::buffer(pem));
  }

  SSL_CTX* native = context_.native_handle();
  std::string pass = ssl.key_password;
  SSL_CTX_set_default_passwd_cb(native, pass_phrase_cb);
  SSL_CTX_set_default_passwd_cb_userdata(native, &pass);
  boost::system::error_code key_error;
  ERR_clear_error();
  context_.use_private_key(boost::asio::buffer(ssl.client_key), boost::asio::ssl::context::pem, key_error);
  SSL_CTX_set_default_passwd_cb_userdata(native, nullptr);
  OPENSSL_cleanse(pass.data(), pass.size());
  if (key_error) throw boost::system::system_error(key_error, "use_private_key");

  ERR_clear_error();
  context_.use_certificate(boost::asio::buffer(ssl.client_certificate), boost::asio::ssl::context::pem);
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
