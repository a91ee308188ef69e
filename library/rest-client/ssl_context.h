// The TLS client material of the REST path: trusted CA certificates, the client certificate
// and key, and the fingerprint that travels in ClientHello extension 60001. One context is
// built per requester and never changes afterwards; the TLS callbacks of the easy handle
// (easy-handle.h) only read it and run on the requester's worker thread inside libcurl.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qvlog/sink.h"
#include "settings_generated.h"

namespace cloud::velkit {

// The PEM labels that an error of ssl_context may name: those OpenSSL reads and writes, and
// a few other common ones ("OPENSSH PRIVATE KEY").
const std::vector<std::string_view>& known_pem_labels();

// What both transports' TLS contexts say of the material they read.
namespace tls_text {

// A value of table SSL with its origin: "the client key given to set_ssl_ctx", "the client
// key in /etc/tls/client.key", "the client key" for no origin.
std::string named(const std::string& what, const std::string& origin);

// The pass-phrase callback of every PEM read where no pass phrase is meant (certificates):
// without one OpenSSL asks on the terminal, or reads standard input, for an encrypted block.
// It gives none, so the read fails, and sets the bool that `userdata` points to, if any.
int no_pass_phrase(char* buf, int size, int rwflag, void* userdata);

// What is wrong with a text whose block the read above refused.
inline constexpr char encrypted_certificate[] =
    "holds an encrypted block (Proc-Type: 4,ENCRYPTED), and a certificate is never encrypted";

}  // namespace tls_text

class ssl_context {
 public:
  // Loads everything from table SSL or throws ssl_error; the key's pass phrase is used here
  // only and not kept. Every certificate of every CA text is trusted. No read ever prompts
  // for a pass phrase on a terminal or reads standard input: a wrong or missing pass phrase
  // of an encrypted key is an ssl_error, and so is an encrypted block where a certificate
  // belongs (a certificate is never encrypted). Material that was
  // never configured (no CA certificate, no client certificate, no client key) is named in
  // the error's text and in an error line, with the TLS folder's note on it (which file, and
  // why it gave nothing) when there is one. So is material that does not load: which value,
  // from which file or setter (its origin in table SSL), and why ("is not PEM text", "holds
  // a PRIVATE KEY block, not a certificate"), after the designed text; never the text itself:
  // the label of the first PEM block is named only when it is one of known_pem_labels(),
  // any other is "an unknown block".
  ssl_context(const qvlog::sublogger& logger, const cloud::settings::SSLT& ssl);
  ~ssl_context();
  ssl_context(const ssl_context&) = delete;
  ssl_context& operator=(const ssl_context&) = delete;

  const qvlog::sublogger& logger() const { return log_; }
  std::size_t ca_certificate_count() const { return ca_certificates_.size(); }
  template <typename Visit>
  void for_each_ca_certificate(Visit visit) const {
    for (const auto& cert : ca_certificates_)
      visit(cert.get());
  }
  X509* client_certificate() const { return client_certificate_.get(); }
  EVP_PKEY* client_key() const { return client_key_.get(); }
  // The text the extension carries up to its first NUL; the log shows it whole, masked.
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  struct x509_free {
    void operator()(X509* x) const { X509_free(x); }
  };
  struct pkey_free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };

  const qvlog::sublogger& log_;
  std::vector<std::unique_ptr<X509, x509_free>> ca_certificates_;
  std::unique_ptr<X509, x509_free> client_certificate_;
  std::unique_ptr<EVP_PKEY, pkey_free> client_key_;
  std::string fingerprint_;
};

}  // namespace cloud::velkit
