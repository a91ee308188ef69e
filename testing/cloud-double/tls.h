// The TLS side of one endpoint of the cloud double: a server context with ALPN ("h2" before
// "http/1.1"), optional client-certificate verification against the test CA, TLS 1.3 and
// 1.2 or 1.2 only, and a ClientHello callback that captures extension 60001 and may refuse
// a missing or wrong fingerprint. Contexts are built once per endpoint and then only read.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cloud-double/recorder.h"

namespace cloud_double {

enum class client_cert_mode {
  require,  // request a certificate, refuse the handshake without a valid one
  request,  // request one, verify it when given, accept a client without one
  none,     // do not ask
};

struct tls_material {
  std::string ca_pem;  // trusted for client certificates
  std::string server_cert_pem;
  std::string server_key_pem;
  std::string wrong_san_cert_pem;  // served by an endpoint in wrong-SAN mode
  std::string wrong_san_key_pem;
};

struct tls_options {
  bool tls12_only = false;
  client_cert_mode client_cert = client_cert_mode::require;
  std::optional<std::string> required_fingerprint;  // refuse other extension data
};

// Per-connection facts the ClientHello callback fills; attached to the SSL object.
struct hello_capture {
  std::optional<std::string> fingerprint_ext;
  std::string refusal;  // set when the callback refused the handshake
};

class endpoint_tls {
 public:
  endpoint_tls(const tls_material& material, const tls_options& options);

  boost::asio::ssl::context& context(bool wrong_san) { return wrong_san ? *wrong_san_ : *normal_; }

  void set_required_fingerprint(std::optional<std::string> fingerprint);
  std::optional<std::string> required_fingerprint() const;

  // Attaches `capture` to a connection's SSL object before its handshake.
  static void attach(SSL* ssl, hello_capture* capture);
  // Fills the handshake facts of an established (or failed) connection.
  static void describe(SSL* ssl, connection_facts& facts);

 private:
  std::unique_ptr<boost::asio::ssl::context> make_context(const std::string& cert, const std::string& key,
                                                          const tls_material& material, const tls_options& options);
  static int on_client_hello(SSL* ssl, int* alert, void* arg);

  mutable std::mutex mutex_;  // guards required_fingerprint_
  std::optional<std::string> required_fingerprint_;
  std::unique_ptr<boost::asio::ssl::context> normal_;
  std::unique_ptr<boost::asio::ssl::context> wrong_san_;
};

}  // namespace cloud_double
