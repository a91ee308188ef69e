#include "rest-client/ssl_context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>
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

bio_ptr open_text(const std::string& text) {
  // Length -1: the text ends at its first NUL, as a PEM text does.
  return bio_ptr(BIO_new_mem_buf(text.c_str(), -1));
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

// The text up to its first NUL, as the memory BIO reads it.
std::string as_read(const std::string& text) {
  return std::string(text.c_str());
}

X509* read_certificate(const std::string& pem, const std::string& name, std::string& problem) {
  const auto bio = open_text(pem);
  if (!bio) throw ssl_error("can't load cert because of BIO_new_mem_buf failed");
  bool encrypted = false;
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, tls_text::no_pass_phrase, &encrypted);
  if (cert == nullptr) {
    problem =
        name + " " + (encrypted ? std::string(tls_text::encrypted_certificate) : certificate_problem(as_read(pem)));
    ERR_clear_error();
  }
  return cert;
}

// Every certificate of one CA text (a bundle, as during a rotation), in text order. A text
// without a certificate, or with a block that does not read, fails like a bad certificate;
// `problem` then says what is wrong with it.
template <typename List>
bool read_ca_certificates(const std::string& pem, const std::string& name, List& out, std::string& problem) {
  const auto bio = open_text(pem);
  if (!bio) throw ssl_error("can't load cert because of BIO_new_mem_buf failed");
  for (std::size_t read = 0;; ++read) {
    bool encrypted = false;
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, tls_text::no_pass_phrase, &encrypted);
    if (cert == nullptr) {
      const unsigned long error = ERR_peek_last_error();
      ERR_clear_error();
      const bool text_ended = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
      if (read > 0 && text_ended) return true;
      std::string what;
      if (read == 0) {
        what = encrypted ? std::string(tls_text::encrypted_certificate) : certificate_problem(as_read(pem));
      } else {
        what = "holds " + std::string(encrypted ? "an encrypted block" : "a block") + " after its certificate " +
               std::to_string(read) +
               (encrypted ? " (Proc-Type: 4,ENCRYPTED), and a certificate is never encrypted" : " that does not read");
      }
      problem = name + " " + what;
      return false;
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
  const std::size_t ca_texts = ssl.ca_certificates.size();
  for (std::size_t i = 0; i < ca_texts; ++i) {
    const std::string what = ca_texts == 1
                                 ? std::string("CA certificate text")
                                 : "CA certificate text " + std::to_string(i + 1) + " of " + std::to_string(ca_texts);
    std::string problem;
    if (!read_ca_certificates(ssl.ca_certificates[i], tls_text::named(what, ssl.ca_certificates_origin),
                              ca_certificates_, problem))
      fail(problem, cert_failed);
  }

  if (ssl.client_certificate.empty())
    missing("no client certificate configured", ssl.client_certificate_note, ssl.client_certificate_origin, "",
            cert_failed);
  std::string problem;
  client_certificate_.reset(read_certificate(
      ssl.client_certificate, tls_text::named("client certificate", ssl.client_certificate_origin), problem));
  if (!client_certificate_) fail(problem, cert_failed);

  if (ssl.client_key.empty())
    missing("no client key configured", ssl.client_key_note, ssl.client_key_origin, "", key_failed);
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
    fail(tls_text::named("client key", ssl.client_key_origin) + " " +
             key_problem(as_read(ssl.client_key), !ssl.key_password.empty()),
         key_failed);
  }
  fingerprint_ = ssl.client_fingerprint;
}

ssl_context::~ssl_context() = default;

}  // namespace cloud::velkit
