// The TLS client material of the REST path: trusted CA certificates, the client certificate
// and key, and the fingerprint that travels in ClientHello extension 60001. One context is
// built per requester and never changes afterwards; the two static callbacks only read it
// and run on the requester's worker thread inside libcurl.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "qvlog/sink.h"
#include "settings_generated.h"

namespace cloud::velkit {

class ssl_context {
 public:
  // Loads everything from table SSL or throws ssl_error; the key's pass phrase is used here
  // only and not kept. An encrypted key never prompts on a terminal: a wrong or missing
  // pass phrase is an ssl_error.
  ssl_context(const qvlog::sublogger& logger, const cloud::settings::SSLT& ssl);
  ~ssl_context();
  ssl_context(const ssl_context&) = delete;
  ssl_context& operator=(const ssl_context&) = delete;

  // libcurl's CURLOPT_SSL_CTX_FUNCTION, with this context as CURLOPT_SSL_CTX_DATA: trusts
  // the CA certificates, installs the client certificate and key and registers the
  // fingerprint extension. CURLE_OK, or CURLE_SSL_CERTPROBLEM when the certificate and key
  // do not belong together. Never throws.
  static CURLcode sslctx_function(CURL* curl, void* ssl_ctx, void* data);

  // OpenSSL's add callback of the fingerprint extension; add_arg is the ssl_context. Adds
  // the fingerprint up to its first NUL for extension 60001, nothing for any other type.
  static int add_client_fingerprint_ext_cb(::SSL* ssl, unsigned int ext_type, unsigned int context,
                                           const unsigned char** out, std::size_t* outlen, X509* x,
                                           std::size_t chainidx, int* al, void* add_arg);

  std::size_t ca_certificate_count() const { return ca_certificates_.size(); }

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
