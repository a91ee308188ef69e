// The TLS client context of the WebSocket channel: the trusted CA certificates, the client
// certificate and key from the settings' PEM texts, verification of the service's chain,
// and the ClientHello extension 60001 that carries the client fingerprint. Built once per
// WebSocket client and only read afterwards; it must outlive every handshake made with it,
// since the extension's data points into it. Neither copyable nor movable for that reason.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <string>

#include "qvlog/sink.h"
#include "settings_generated.h"

namespace cloud::velkit {

class ssl_context_wrapper {
 public:
  // Reads the material as the REST path does (tls_read in rest-client/ssl_context.h: the
  // same texts give the same certificates, the same mistakes the same names) and installs
  // it. Throws boost::system::system_error with the OpenSSL error (EINVAL where OpenSSL
  // reported none) and "add_certificate_authority" (a CA text without a certificate, or one
  // the store refuses), "use_private_key" or "use_certificate" (also for a certificate and key
  // that cannot be used together: a key of another pair, a certificate that the context's
  // security level refuses), followed by what is wrong with which value, from which file or
  // setter (never the material), then the error's own text: "use_certificate: the client
  // certificate in /etc/tls/client.pem holds a NUL byte: ...". No read ever prompts for a
  // pass phrase on a terminal or reads standard input. The key's pass phrase is used here only
  // and not kept. `logger` must outlive the wrapper.
  ssl_context_wrapper(const qvlog::sublogger& logger, const cloud::settings::SSLT& ssl,
                      boost::asio::ssl::context_base::method method);
  ssl_context_wrapper(const ssl_context_wrapper&) = delete;
  ssl_context_wrapper& operator=(const ssl_context_wrapper&) = delete;

  boost::asio::ssl::context& context() { return context_; }

  // OpenSSL's add callback of the custom extension; add_arg is the wrapper. Supplies the
  // fingerprint's bytes up to its first NUL for extension 60001 (returns 1), nothing for any
  // other type (returns 0).
  static int add_client_fingerprint_ext_cb(SSL* ssl, unsigned int ext_type, unsigned int context,
                                           const unsigned char** out, std::size_t* outlen, X509* x,
                                           std::size_t chainidx, int* al, void* add_arg);

 private:
  const qvlog::sublogger& logger_;
  boost::asio::ssl::context context_;
  const std::string fingerprint_;
};

}  // namespace cloud::velkit
