#include "rest-client/ssl_context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/exceptions.h"
#include "qvlog/log.h"

namespace cloud::velkit {

namespace {

struct bio_free {
  void operator()(BIO* b) const { BIO_free(b); }
};
using bio_ptr = std::unique_ptr<BIO, bio_free>;

// The whole text (tls_read refuses one with a NUL byte before it is opened); null for a text
// of 2 GiB or more, or without memory.
bio_ptr open_text(const std::string& text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  return bio_ptr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::optional<tls_read::refusal> unopened(const std::string& name) {
  return tls_read::refusal{name + " cannot be read (BIO_new_mem_buf failed)", ERR_peek_last_error()};
}

std::optional<tls_read::refusal> holds_nul(const std::string& text, const std::string& name) {
  if (text.find('\0') == std::string::npos) return std::nullopt;
  return tls_read::refusal{name + " " + tls_text::nul_byte, 0};
}

// OpenSSL's reason of `error`, as its own texts give it ("ee key too small").
std::string reason_of(unsigned long error) {
  const char* reason = ERR_reason_error_string(error);
  return reason != nullptr ? reason : "no reason given";
}

// --- naming what is wrong with a text that does not load ------------------------------
// The designed error texts ("can't load cert because of PEM_read_bio_X509 failed") name
// neither the argument nor the cause; these name both, without ever quoting the text (it
// may be key material).

// The text's first PEM block: whether there is one, and its label when that is a known
// label ("CERTIFICATE", "PRIVATE KEY"). Any other label (damaged or crafted material, even
// key bytes) stays empty: it is never copied.
struct pem_block {
  bool present = false;
  std::string_view label;
};

pem_block first_pem_block(const std::string& text) {
  static constexpr std::string_view begin_marker = "-----BEGIN ";
  const auto begin = text.find(begin_marker);
  if (begin == std::string::npos) return {};
  const auto start = begin + begin_marker.size();
  const auto end = text.find("-----", start);
  if (end != std::string::npos) {
    const std::string_view label = std::string_view(text).substr(start, end - start);
    for (const std::string_view known : known_pem_labels()) {
      if (label == known) return {true, known};
    }
  }
  return {true, {}};
}

// "a CERTIFICATE block", "an unknown block".
std::string named_block(const pem_block& block) {
  return block.label.empty() ? std::string("an unknown block") : "a " + std::string(block.label) + " block";
}

// A one-word text that starts like a path or ends like a PEM file's name: most likely a
// file name where the file's contents belong.
bool reads_like_file_name(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  if (text.empty() || text.size() > 4096 || text.find_first_of(" \t\r\n") != std::string::npos) return false;
  return text.front() == '/' || text.front() == '.' || text.front() == '~' || text.ends_with(".pem") ||
         text.ends_with(".crt") || text.ends_with(".cer") || text.ends_with(".key");
}

std::string not_pem(const std::string& text) {
  if (text.empty()) return "is empty";
  std::string problem = "is not PEM text";
  if (reads_like_file_name(text)) problem += " (it reads like a file name: the file's contents belong there)";
  return problem;
}

bool is_certificate_label(std::string_view label) {
  return label == "CERTIFICATE" || label == "TRUSTED CERTIFICATE" || label == "X509 CERTIFICATE";
}

std::string certificate_problem(const std::string& text) {
  const pem_block block = first_pem_block(text);
  if (!block.present) return not_pem(text);
  if (!is_certificate_label(block.label)) {
    return "holds " + named_block(block) + ", not a certificate" +
           (block.label.ends_with("PRIVATE KEY") ? " (are the key and the certificate swapped?)" : "");
  }
  return "holds a certificate that does not read";
}

std::string key_problem(const std::string& text, bool has_pass_phrase) {
  const pem_block block = first_pem_block(text);
  if (!block.present) return not_pem(text);
  if (!block.label.ends_with("PRIVATE KEY")) {
    return "holds " + named_block(block) + ", not a private key" +
           (is_certificate_label(block.label) ? " (are the key and the certificate swapped?)" : "");
  }
  if (block.label == "ENCRYPTED PRIVATE KEY" || text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos) {
    return has_pass_phrase ? "is encrypted and its pass phrase does not open it"
                           : "is encrypted and no pass phrase was given";
  }
  return "holds a private key that does not read";
}

// An origin (table SSL) that names the setter which gave the value, not a file.
bool set_by_setter(const std::string& origin) {
  return origin.starts_with("set_");
}

// Hands the configured pass phrase to OpenSSL; an empty one fails the decryption instead of
// letting OpenSSL ask on a terminal.
int pass_phrase_cb(char* buf, int size, int /*rwflag*/, void* userdata) {
  const auto* pass = static_cast<const std::string*>(userdata);
  if (pass->empty() || pass->size() > static_cast<std::size_t>(size)) return 0;
  std::memcpy(buf, pass->data(), pass->size());
  return static_cast<int>(pass->size());
}

// The certificates of one CA text.
std::optional<tls_read::refusal> read_ca_text(const std::string& text, const std::string& name,
                                              std::vector<tls_read::x509_ptr>& out) {
  if (auto nul = holds_nul(text, name)) return nul;
  const auto bio = open_text(text);
  if (!bio) return unopened(name);
  for (std::size_t read = 0;; ++read) {
    bool encrypted = false;
    tls_read::x509_ptr cert(PEM_read_bio_X509(bio.get(), nullptr, tls_text::no_pass_phrase, &encrypted));
    if (!cert) {
      const unsigned long error = ERR_peek_last_error();
      ERR_clear_error();
      const bool text_ended = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
      if (read > 0 && text_ended && !encrypted) return std::nullopt;
      std::string what;
      if (read == 0) {
        what = encrypted ? std::string(tls_text::encrypted_certificate) : certificate_problem(text);
      } else {
        what = "holds " + std::string(encrypted ? "an encrypted block" : "a block") + " after its certificate " +
               std::to_string(read) +
               (encrypted ? " (Proc-Type: 4,ENCRYPTED), and a certificate is never encrypted" : " that does not read");
      }
      return tls_read::refusal{name + " " + what, error};
    }
    out.push_back(std::move(cert));
  }
}

}  // namespace

namespace tls_text {

std::string named(const std::string& what, const std::string& origin) {
  std::string name = "the " + what;
  if (set_by_setter(origin)) {
    name += " given to " + origin;
  } else if (!origin.empty()) {
    name += " in " + origin;
  }
  return name;
}

int no_pass_phrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* userdata) {
  if (userdata != nullptr) *static_cast<bool*>(userdata) = true;
  return -1;
}

}  // namespace tls_text

namespace tls_read {

std::optional<refusal> read_certificate(const std::string& text, const std::string& name, x509_ptr& out) {
  if (auto nul = holds_nul(text, name)) return nul;
  const auto bio = open_text(text);
  if (!bio) return unopened(name);
  bool encrypted = false;
  out.reset(PEM_read_bio_X509(bio.get(), nullptr, tls_text::no_pass_phrase, &encrypted));
  if (out) return std::nullopt;
  const unsigned long error = ERR_peek_last_error();
  ERR_clear_error();
  return refusal{name + " " + (encrypted ? std::string(tls_text::encrypted_certificate) : certificate_problem(text)),
                 error};
}

std::optional<refusal> read_ca_certificates(const std::vector<std::string>& texts, const std::string& origin,
                                            std::vector<x509_ptr>& out) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string what =
        texts.size() == 1 ? std::string("CA certificate text")
                          : "CA certificate text " + std::to_string(i + 1) + " of " + std::to_string(texts.size());
    if (auto refused = read_ca_text(texts[i], tls_text::named(what, origin), out)) return refused;
  }
  return std::nullopt;
}

std::optional<refusal> read_private_key(const std::string& text, const std::string& pass_phrase,
                                        const std::string& name, pkey_ptr& out) {
  if (auto nul = holds_nul(text, name)) return nul;
  const auto bio = open_text(text);
  if (!bio) return unopened(name);
  std::string pass = pass_phrase;
  out.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, pass_phrase_cb, &pass));
  OPENSSL_cleanse(pass.data(), pass.size());
  if (out) return std::nullopt;
  const unsigned long error = ERR_peek_last_error();
  ERR_clear_error();
  return refusal{name + " " + key_problem(text, !pass_phrase.empty()), error};
}

std::optional<pair_refusal> use_client_pair(SSL_CTX* ctx, X509* certificate, EVP_PKEY* key,
                                            const std::string& certificate_name, const std::string& key_name) {
  const auto refused = [](std::string problem, pair_step step, bool mismatch = false) {
    pair_refusal r;
    r.error = ERR_peek_last_error();
    ERR_clear_error();
    r.problem = std::move(problem);
    r.step = step;
    r.mismatch = mismatch;
    return r;
  };
  ERR_clear_error();
  // First, before either is installed: OpenSSL drops a key of another pair without a word
  // when the certificate comes after it, and refuses it as "key values mismatch" or takes it
  // into another key type's slot when the certificate comes first.
  if (X509_check_private_key(certificate, key) != 1)
    return refused(key_name + " does not belong to " + certificate_name, pair_step::certificate, true);
  if (SSL_CTX_use_certificate(ctx, certificate) != 1) {
    const unsigned long error = ERR_peek_last_error();
    const std::string level = std::to_string(SSL_CTX_get_security_level(ctx));
    std::string problem;
    if (ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_EE_KEY_TOO_SMALL) {
      problem = " has a key too small for OpenSSL's security level " + level;
    } else if (ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_CA_MD_TOO_WEAK) {
      problem = " is signed with a digest too weak for OpenSSL's security level " + level;
    } else {
      problem = " cannot be used as the client certificate";
    }
    return refused(certificate_name + problem + " (" + reason_of(error) + ")", pair_step::certificate);
  }
  if (SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    return refused(key_name + " cannot be used as the client key (" + reason_of(ERR_peek_last_error()) + ")",
                   pair_step::key);
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return refused(
        key_name + " cannot be used with " + certificate_name + " (" + reason_of(ERR_peek_last_error()) + ")",
        pair_step::certificate);
  }
  return std::nullopt;
}

}  // namespace tls_read

const std::vector<std::string_view>& known_pem_labels() {
  static const std::vector<std::string_view> labels = {
      PEM_STRING_X509,         PEM_STRING_X509_TRUSTED,  PEM_STRING_X509_OLD,     PEM_STRING_X509_REQ,
      PEM_STRING_X509_REQ_OLD, PEM_STRING_X509_CRL,      PEM_STRING_PKCS8INF,     PEM_STRING_PKCS8,
      PEM_STRING_RSA,          PEM_STRING_DSA,           PEM_STRING_ECPRIVATEKEY, PEM_STRING_SM2PRIVATEKEY,
      PEM_STRING_EVP_PKEY,     "OPENSSH PRIVATE KEY",    PEM_STRING_PUBLIC,       PEM_STRING_RSA_PUBLIC,
      PEM_STRING_DSA_PUBLIC,   PEM_STRING_ECDSA_PUBLIC,  PEM_STRING_PKCS7,        PEM_STRING_PKCS7_SIGNED,
      PEM_STRING_CMS,          PEM_STRING_DHPARAMS,      PEM_STRING_DHXPARAMS,    PEM_STRING_DSAPARAMS,
      PEM_STRING_ECPARAMETERS, PEM_STRING_SM2PARAMETERS, PEM_STRING_PARAMETERS,   PEM_STRING_SSL_SESSION,
      "ATTRIBUTE CERTIFICATE",
  };
  return labels;
}

ssl_context::ssl_context(const qvlog::sublogger& logger, const cloud::settings::SSLT& ssl) : log_(logger) {
  // Material that was never configured (a TLS folder without the file, say) and material
  // that does not load are named in the error the caller gets and in an error line: the
  // designed failures do not tell a missing client certificate from a bad one, nor say which
  // argument or file holds it, and an empty CA list would only show later as a failed
  // verification of every connection. The note of the TLS folder, when it left the value
  // empty, says which file and why; the origin says which file or setter gave a value.
  const auto fail = [this](const std::string& what, const std::string& designed) {
    QVLOG(log_, qvlog::levels::err) << what;
    throw ssl_error(designed.empty() ? what : designed + ": " + what);
  };
  const auto missing = [&](std::string what, const std::string& note, const std::string& origin,
                           const char* consequence, const std::string& designed) {
    if (!note.empty()) {
      what += " (" + note + ")";
    } else if (set_by_setter(origin)) {
      what += " (emptied by " + origin + ")";
    }
    fail(what + consequence, designed);
  };
  static const std::string cert_failed = "can't load cert because of PEM_read_bio_X509 failed";
  static const std::string key_failed = "can't load key because of PEM_read_bio_PrivateKey failed";

  if (ssl.ca_certificates.empty())
    missing("no CA certificates configured", ssl.ca_certificates_note, ssl.ca_certificates_origin,
            ": the service's certificate cannot be verified", "");
  if (auto refused = tls_read::read_ca_certificates(ssl.ca_certificates, ssl.ca_certificates_origin, ca_certificates_))
    fail(refused->problem, cert_failed);

  certificate_name_ = tls_text::named("client certificate", ssl.client_certificate_origin);
  if (ssl.client_certificate.empty())
    missing("no client certificate configured", ssl.client_certificate_note, ssl.client_certificate_origin, "",
            cert_failed);
  if (auto refused = tls_read::read_certificate(ssl.client_certificate, certificate_name_, client_certificate_))
    fail(refused->problem, cert_failed);

  key_name_ = tls_text::named("client key", ssl.client_key_origin);
  if (ssl.client_key.empty())
    missing("no client key configured", ssl.client_key_note, ssl.client_key_origin, "", key_failed);
  if (auto refused = tls_read::read_private_key(ssl.client_key, ssl.key_password, key_name_, client_key_))
    fail(refused->problem, key_failed);

  // Judged as the transports use them, in a context of their kind: every handshake of
  // material refused here would fail (libcurl's context, the channel's), and a login that
  // cannot succeed would only show as checks that answer "not logged in".
  {
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> probe(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!probe) {
      ERR_clear_error();
      fail("the client certificate and key cannot be judged: SSL_CTX_new failed", "");
    }
    if (auto refused = tls_read::use_client_pair(probe.get(), client_certificate_.get(), client_key_.get(),
                                                 certificate_name_, key_name_))
      fail(refused->problem, "");
  }
  fingerprint_ = ssl.client_fingerprint;
}

ssl_context::~ssl_context() = default;

}  // namespace cloud::velkit
