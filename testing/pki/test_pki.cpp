/*
 * Builds a throwaway PKI at run time with OpenSSL and writes it out as PEM files. make_test_pki
 * makes two self-signed CAs first, then leaf certificates signed by them: make_leaf only borrows
 * its CA's certificate and key, so the CA must exist before its leaves. Each key and certificate
 * is rendered to PEM text through a memory BIO. shared() caches one PKI per process, and
 * write_tls_dir writes a chosen set of the PEM texts to a folder, with key and secret files
 * restricted to their owner.
 */
#include "pki/test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace testing_support::pki {
namespace {

using pkey_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using x509_ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using bio_ptr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Every failing OpenSSL step ends here, so a test sees which step failed under a "test pki: "
// prefix.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("test pki: " + what);
}

pkey_ptr make_rsa_key(std::size_t bits) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits);
  if (key == nullptr) fail("key generation failed");
  return pkey_ptr(key, EVP_PKEY_free);
}

// Any kind other than rsa_2048 gives an EC key on the P-256 curve.
pkey_ptr make_key(key_kind kind) {
  if (kind == key_kind::rsa_2048) return make_rsa_key(2048);
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) fail("key generation failed");
  return pkey_ptr(key, EVP_PKEY_free);
}

// The data pointer belongs to the BIO, so the text is copied out while the caller still holds the
// BIO.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string key_pem(EVP_PKEY* key) {
  bio_ptr bio(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher and no pass phrase: the key is written unencrypted.
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) fail("key to PEM");
  return bio_text(bio.get());
}

std::string encrypted_key_pem(EVP_PKEY* key, const std::string& pass) {
  bio_ptr bio(BIO_new(BIO_s_mem()), BIO_free);
  // The pass phrase is passed with an explicit length, so it need not end in a NUL.
  if (!PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), pass.data(), static_cast<int>(pass.size()),
                                     nullptr, nullptr)) {
    fail("encrypted key to PEM");
  }
  return bio_text(bio.get());
}

std::string cert_pem(X509* cert) {
  bio_ptr bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!PEM_write_bio_X509(bio.get(), cert)) fail("certificate to PEM");
  return bio_text(bio.get());
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context names both issuer and subject, so that "hash" and "keyid:always" can be derived
  // from their keys.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fail(std::string("extension ") + value);
  // Position -1 appends; X509_add_ext adds a copy, so the local extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string random_text(size_t length) {
  static constexpr char alphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string bytes(length, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(length)) != 1) fail("RAND_bytes");
  std::string text;
  // Each random byte picks a character modulo the alphabet's 56 letters (sizeof counts the closing
  // NUL), so 200 gives index 32, 'J'.
  for (unsigned char b : bytes)
    text += alphabet[b % (sizeof(alphabet) - 1)];
  return text;
}

enum class role { ca, server, client };

// Makes a certificate for `key`, signed by `issuer_key` (self-signed when issuer is null).
x509_ptr make_cert(EVP_PKEY* key, const std::string& common_name, role r, X509* issuer, EVP_PKEY* issuer_key,
                   const char* san) {
  x509_ptr cert(X509_new(), X509_free);
  // Version value 2 is X.509 v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  BIGNUM* bn = BN_new();
  // A 63-bit random serial stays positive and fits in eight bytes, so certificates from separate
  // runs are unlikely to share one.
  BN_rand(bn, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // A day back covers clock skew between the test and the peers it starts.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  // The certificate stays valid for 30 days from now.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("velinor tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // A self-signed certificate is its own signer, both for the issuer name and for the extension
  // context.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The subject key identifier must come first: for a self-signed certificate, "keyid:always"
  // takes the key id from the certificate's own identifier.
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  switch (r) {
    case role::ca:
      add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
      add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
      break;
    case role::server:
      add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
      add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
      add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
      // The server role needs a SAN text, and make_test_pki passes one for every server.
      add_ext(cert.get(), signer, NID_subject_alt_name, san);
      break;
    case role::client:
      add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
      add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
      add_ext(cert.get(), signer, NID_ext_key_usage, "clientAuth");
      break;
  }
  // A self-signed certificate is signed with its own key, any other with its issuer's key.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) fail("signing");
  return cert;
}

// Owns a key and its certificate; pem() renders the pair as the public cert_and_key.
struct issued {
  pkey_ptr key;
  x509_ptr cert;
  cert_and_key pem() const { return {cert_pem(cert.get()), key_pem(key.get())}; }
};

issued make_ca(key_kind kind, const std::string& name) {
  auto key = make_key(kind);
  auto cert = make_cert(key.get(), name, role::ca, nullptr, nullptr, nullptr);
  return {std::move(key), std::move(cert)};
}

// The key is moved into the result, while the CA is only borrowed for signing.
issued make_leaf(pkey_ptr key, const issued& ca, const std::string& name, role r, const char* san = nullptr) {
  auto cert = make_cert(key.get(), name, r, ca.cert.get(), ca.key.get(), san);
  return {std::move(key), std::move(cert)};
}

void write_file(const std::filesystem::path& path, const std::string& text, bool secret) {
  // Truncating lets a second write to the same folder replace the old contents.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) fail("cannot write " + path.string());
  out << text;
  out.close();
  if (secret) {
    // Replace sets the mode to exactly 0600 once the text is written.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
  }
}

}  // namespace

test_pki make_test_pki(key_kind kind) {
  test_pki pki;
  const auto ca = make_ca(kind, "velinor test CA");
  const auto other_ca = make_ca(kind, "velinor unrelated CA");
  const auto server = make_leaf(make_key(kind), ca, "localhost", role::server, "DNS:localhost,IP:127.0.0.1");
  const auto client = make_leaf(make_key(kind), ca, "velinor test client", role::client);
  const auto other_client = make_leaf(make_key(kind), other_ca, "velinor unrelated client", role::client);
  const auto wrong = make_leaf(make_key(kind), ca, "wrong.invalid", role::server, "DNS:wrong.invalid");
  // RSA-1024 keys are quick to make.
  const auto weak = make_leaf(make_rsa_key(1024), ca, "velinor weak client", role::client);
  pki.ca = ca.pem();
  pki.other_ca = other_ca.pem();
  pki.server = server.pem();
  pki.client = client.pem();
  pki.other_client = other_client.pem();
  pki.wrong_san_server = wrong.pem();
  pki.weak_client = weak.pem();
  // A 16-character pass phrase, which then encrypts the client key; the fingerprint that follows
  // has 8 characters.
  pki.pass_phrase = random_text(16);
  pki.client_key_encrypted_pem = encrypted_key_pem(client.key.get(), pki.pass_phrase);
  pki.fingerprint = random_text(8);
  return pki;
}

const test_pki& shared() {
  // A function-local static is built once, on the first call, and its initialization is
  // thread-safe.
  static const test_pki pki = make_test_pki();
  return pki;
}

void write_tls_dir(const test_pki& pki, const std::filesystem::path& dir, const tls_dir_options& options) {
  std::filesystem::create_directories(dir);
  write_file(dir / "ca.pem", pki.ca.cert_pem, false);
  write_file(dir / "client.pem", pki.client.cert_pem, false);
  // client.key holds either the encrypted PKCS#8 text plus its pass-phrase file, or the plain key.
  if (options.encrypted_key) {
    write_file(dir / "client.key", pki.client_key_encrypted_pem, true);
    // The pass phrase and fingerprint files end in a newline that is not part of the value.
    write_file(dir / "client.key.pass", pki.pass_phrase + "\n", true);
  } else {
    write_file(dir / "client.key", pki.client.key_pem, true);
  }
  if (options.with_fingerprint) write_file(dir / "fingerprint", pki.fingerprint + "\n", true);
  // The server-side set also includes the unrelated CA and its client pair.
  if (options.with_server_files) {
    write_file(dir / "server.pem", pki.server.cert_pem, false);
    write_file(dir / "server.key", pki.server.key_pem, true);
    write_file(dir / "wrong-san-server.pem", pki.wrong_san_server.cert_pem, false);
    write_file(dir / "wrong-san-server.key", pki.wrong_san_server.key_pem, true);
    write_file(dir / "other-ca.pem", pki.other_ca.cert_pem, false);
    write_file(dir / "other-client.pem", pki.other_client.cert_pem, false);
    write_file(dir / "other-client.key", pki.other_client.key_pem, true);
  }
}

}  // namespace testing_support::pki
