// The TLS client material of the REST path: trusted CA certificates, the client certificate
// and key, and the fingerprint that travels in ClientHello extension 60001. One context is
// built per requester and never changes afterwards; the TLS callbacks of the easy handle
// (easy-handle.h) only read it and run on the requester's worker thread inside libcurl.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <optional>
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

// What is wrong with a PEM text that holds a NUL byte anywhere.
inline constexpr char nul_byte[] = "holds a NUL byte";

}  // namespace tls_text

// The one reading of table SSL's PEM texts and the one use of the client certificate and key,
// shared by both transports' contexts (this one, which check_tls_material() and connect()
// build before anything connects, and the WebSocket channel's), so that they never take
// different material from one text or judge one pair differently. A text is read whole; one
// that holds a NUL byte is refused before it is read (a reader that ended the text there
// would see other material than one that did not). No read ever prompts for a pass phrase.
// Each function leaves OpenSSL's error queue empty; `name` is the value's tls_text::named
// name, which every refusal starts with.
namespace tls_read {

struct x509_free {
  void operator()(X509* x) const { X509_free(x); }
};
struct pkey_free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using x509_ptr = std::unique_ptr<X509, x509_free>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

// Why a text or the pair is refused: what is wrong, naming the value and its origin and
// never the material ("the client key in /etc/tls/client.key holds a NUL byte"), and the
// OpenSSL error of the failure (0 when OpenSSL reported none).
struct refusal {
  std::string problem;
  unsigned long error = 0;
};

// Every certificate of every CA text (each may be a bundle, as during a rotation), in text
// order, appended to `out`; a text without one, or with a block that does not read, is
// refused. The texts come from `origin` and are named "the CA certificate text" when there is
// one, "the CA certificate text 2 of 3" when there are several.
std::optional<refusal> read_ca_certificates(const std::vector<std::string>& texts, const std::string& origin,
                                            std::vector<x509_ptr>& out);
// The first certificate of `text` into `out`.
std::optional<refusal> read_certificate(const std::string& text, const std::string& name, x509_ptr& out);
// The private key of `text` into `out`, decrypted with `pass_phrase` when it is encrypted (an
// empty pass phrase opens nothing). The pass phrase is not kept.
std::optional<refusal> read_private_key(const std::string& text, const std::string& pass_phrase,
                                        const std::string& name, pkey_ptr& out);

// The use call of use_client_pair that refused the pair.
enum class pair_step { certificate, key };

struct pair_refusal : refusal {
  pair_step step = pair_step::certificate;
  bool mismatch = false;  // the key belongs to another certificate
};

// Installs the client certificate and key in `ctx` as a handshake uses them, each call's
// result checked: a key of another pair ("... does not belong to ..."), a certificate that
// the context's security level refuses ("... has a key too small for OpenSSL's security level
// 2 (ee key too small)"), a key or pair that OpenSSL refuses otherwise (its reason named), in
// this order. The context then holds the pair only when nothing is refused.
std::optional<pair_refusal> use_client_pair(SSL_CTX* ctx, X509* certificate, EVP_PKEY* key,
                                            const std::string& certificate_name, const std::string& key_name);

}  // namespace tls_read

class ssl_context {
 public:
  // Loads everything from table SSL (through tls_read) or throws ssl_error; the key's pass
  // phrase is used here only and not kept. Every certificate of every CA text is trusted. No
  // read ever prompts for a pass phrase on a terminal or reads standard input: a wrong or
  // missing pass phrase of an encrypted key is an ssl_error, and so is an encrypted block
  // where a certificate belongs (a certificate is never encrypted). Material that was
  // never configured (no CA certificate, no client certificate, no client key) is named in
  // the error's text and in an error line, with the TLS folder's note on it (which file, and
  // why it gave nothing) when there is one. So is material that does not load: which value,
  // from which file or setter (its origin in table SSL), and why ("is not PEM text", "holds
  // a PRIVATE KEY block, not a certificate", "holds a NUL byte"), after the designed text;
  // never the text itself: the label of the first PEM block is named only when it is one of
  // known_pem_labels(), any other is "an unknown block". Last, the client certificate and
  // key are judged together as the transports use them (tls_read::use_client_pair, in a TLS
  // client context as OpenSSL makes it by default): a pair that cannot be used is refused,
  // named without a designed text before it ("the client key in <file> does not belong to
  // the client certificate in <file>").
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
  // The names of the client certificate and key with their origins (tls_text::named).
  const std::string& certificate_name() const { return certificate_name_; }
  const std::string& key_name() const { return key_name_; }
  // The text the extension carries up to its first NUL; the log shows it whole, masked.
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  const qvlog::sublogger& log_;
  std::vector<tls_read::x509_ptr> ca_certificates_;
  tls_read::x509_ptr client_certificate_;
  tls_read::pkey_ptr client_key_;
  std::string certificate_name_;
  std::string key_name_;
  std::string fingerprint_;
};

}  // namespace cloud::velkit
