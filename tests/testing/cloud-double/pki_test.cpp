/*
 * Checks the shared test PKI: each certificate chains only to its own CA and for its own purpose,
 * the server names sit only on the right certificate, the encrypted client key opens only with its
 * pass phrase, key kinds and a fresh PKI differ, and write_tls_dir lays out the folder as
 * expected. read_cert and read_key parse PEM text through a memory BIO into smart pointers that
 * carry the matching OpenSSL free function. verify builds a one-certificate store around the CA
 * and turns X509_verify_cert's result into a single error code.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "pki/test_pki.h"
#include "test_client.h"

namespace {

namespace pki = testing_support::pki;

// Yields a null pointer when the text does not parse; the BIO is freed at once because the
// certificate does not need it afterwards.
std::unique_ptr<X509, decltype(&X509_free)> read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return {cert, X509_free};
}

// With no callback, OpenSSL takes the user-data pointer as the pass phrase, hence the cast; pass
// null for an unencrypted key.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> read_key(const std::string& pem, const char* pass) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(pass));
  BIO_free(bio);
  return {key, EVP_PKEY_free};
}

// Verifies `leaf` against `ca` for `purpose`; returns the verification error (0: good).
int verify(const std::string& leaf, const std::string& ca, int purpose) {
  auto leaf_cert = read_cert(leaf);
  auto ca_cert = read_cert(ca);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca_cert.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf_cert.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx, purpose);
  const int ok = X509_verify_cert(ctx);
  const int err = ok == 1 ? 0 : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  // A failed verification with a zero error code becomes -1, so a caller comparing with 0 still
  // sees the failure; e.g. ok 0, err 0 gives -1.
  return err == 0 && ok != 1 ? -1 : err;
}

// The wrong-SAN server still chains, because chain verification does not check names; a client
// certificate checked for the server purpose must fail.
TEST(TestPki, ChainsVerifyOnlyAgainstTheirOwnCa) {
  const auto& p = pki::shared();
  struct row {
    const char* name;
    const std::string& leaf;
    const std::string& ca;
    int purpose;
    bool good;
  } rows[] = {
      {"server by CA", p.server.cert_pem, p.ca.cert_pem, X509_PURPOSE_SSL_SERVER, true},
      {"client by CA", p.client.cert_pem, p.ca.cert_pem, X509_PURPOSE_SSL_CLIENT, true},
      {"wrong-SAN server by CA", p.wrong_san_server.cert_pem, p.ca.cert_pem, X509_PURPOSE_SSL_SERVER, true},
      {"other client by CA", p.other_client.cert_pem, p.ca.cert_pem, X509_PURPOSE_SSL_CLIENT, false},
      {"server by other CA", p.server.cert_pem, p.other_ca.cert_pem, X509_PURPOSE_SSL_SERVER, false},
      {"client used as server", p.client.cert_pem, p.ca.cert_pem, X509_PURPOSE_SSL_SERVER, false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(verify(r.leaf, r.ca, r.purpose) == 0, r.good) << r.name;
}

TEST(TestPki, ServerNamesAreLocalhostAndLoopbackOnlyForTheRightCertificate) {
  const auto& p = pki::shared();
  auto server = read_cert(p.server.cert_pem);
  auto wrong = read_cert(p.wrong_san_server.cert_pem);
  // Flags 0 use the default matching rules; both calls return 1 on a match.
  EXPECT_EQ(X509_check_host(server.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(server.get(), "127.0.0.1", 0), 1);
  EXPECT_NE(X509_check_host(wrong.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_ip_asc(wrong.get(), "127.0.0.1", 0), 1);
}

TEST(TestPki, EncryptedKeyOpensOnlyWithThePassPhrase) {
  const auto& p = pki::shared();
  auto cert = read_cert(p.client.cert_pem);
  auto key = read_key(p.client_key_encrypted_pem, p.pass_phrase.c_str());
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_FALSE(read_key(p.client_key_encrypted_pem, "wrong pass phrase"));
  // No plain "BEGIN PRIVATE KEY" header may appear, so the key text is stored only in encrypted
  // form.
  EXPECT_EQ(p.client_key_encrypted_pem.find(std::string("BEGIN ") + "PRIVATE KEY"), std::string::npos);
}

TEST(TestPki, KeyKindsAndFreshness) {
  const auto& shared = pki::shared();
  EXPECT_EQ(EVP_PKEY_get_base_id(read_key(shared.client.key_pem, nullptr).get()), EVP_PKEY_EC);
  EXPECT_EQ(shared.fingerprint.size(), 8u);
  // make_test_pki builds a new PKI, so its CA and fingerprint must differ from the shared one.
  const auto rsa = pki::make_test_pki(pki::key_kind::rsa_2048);
  EXPECT_EQ(EVP_PKEY_get_base_id(read_key(rsa.client.key_pem, nullptr).get()), EVP_PKEY_RSA);
  EXPECT_NE(rsa.ca.cert_pem, shared.ca.cert_pem);
  EXPECT_NE(rsa.fingerprint, shared.fingerprint);
}

// Reads the whole file as bytes; a missing file gives an empty string.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TestPki, TlsFolderHasTheLayoutTheLibraryReads) {
  const auto& p = pki::shared();
  struct row {
    bool encrypted;
    std::string key;
    bool has_pass;
  } rows[] = {{false, p.client.key_pem, false}, {true, p.client_key_encrypted_pem, true}};
  for (const auto& r : rows) {
    cloud_double_test::temp_dir dir;
    // write_tls_dir must create the folder itself.
    const auto tls = dir.path() / "tls";  // a folder that does not exist yet
    pki::write_tls_dir(p, tls, {.encrypted_key = r.encrypted});
    EXPECT_EQ(slurp(tls / "ca.pem"), p.ca.cert_pem);
    EXPECT_EQ(slurp(tls / "client.pem"), p.client.cert_pem);
    EXPECT_EQ(slurp(tls / "client.key"), r.key);
    // The fingerprint and pass-phrase files each end with a newline.
    EXPECT_EQ(slurp(tls / "fingerprint"), p.fingerprint + "\n");
    EXPECT_EQ(std::filesystem::exists(tls / "client.key.pass"), r.has_pass);
    if (r.has_pass) {
      EXPECT_EQ(slurp(tls / "client.key.pass"), p.pass_phrase + "\n");
    }
    struct stat st {};
    ASSERT_EQ(stat((tls / "client.key").c_str(), &st), 0);
    // The private key must be readable and writable by the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(tls / "server.pem"), p.server.cert_pem);
  }
}

}  // namespace
