// A throwaway PKI made at run time for every TLS test: a CA, server and client certificates,
// an encrypted copy of the client key, a second unrelated CA, a server certificate with a
// wrong name and a client certificate whose key is too small for OpenSSL's default security
// level. Nothing of it is ever written to the tree; `shared()` makes one per process.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support::pki {

enum class key_kind { ec_p256, rsa_2048 };

// A certificate and its private key, both PEM texts.
struct cert_and_key {
  std::string cert_pem;
  std::string key_pem;
};

struct test_pki {
  cert_and_key ca;                       // self-signed, "velinor test CA"
  cert_and_key server;                   // signed by `ca`; SAN DNS:localhost, IP:127.0.0.1
  cert_and_key client;                   // signed by `ca`; clientAuth
  std::string client_key_encrypted_pem;  // the client key as encrypted PKCS#8
  std::string pass_phrase;               // opens `client_key_encrypted_pem`
  cert_and_key other_ca;                 // a second self-signed CA that signed nothing here
  cert_and_key other_client;             // a client certificate signed by `other_ca`
  cert_and_key wrong_san_server;         // signed by `ca`; SAN DNS:wrong.invalid only
  cert_and_key weak_client;              // signed by `ca`; clientAuth; an RSA-1024 key (80 bits)
  std::string fingerprint;               // 8 characters, random per PKI
};

// Makes a fresh PKI. EC P-256 keys by default (fast); RSA when a caller needs RSA keys.
test_pki make_test_pki(key_kind kind = key_kind::ec_p256);

// One PKI per process, made on first use (thread-safe).
const test_pki& shared();

struct tls_dir_options {
  bool encrypted_key = false;  // write the encrypted key and client.key.pass
  bool with_fingerprint = true;
  bool with_server_files = true;  // server.pem, server.key, wrong-san-server.*, other-ca.pem
};

// Writes the client TLS folder the library reads through VELINOR_TLS_DIR: ca.pem, client.pem,
// client.key, client.key.pass (only for the encrypted key) and fingerprint (one line each,
// ending in a newline that is not part of the value); plus the server files the cloud
// double loads. Creates `dir` when missing. Key files are written with mode 0600.
void write_tls_dir(const test_pki& pki, const std::filesystem::path& dir, const tls_dir_options& options = {});

}  // namespace testing_support::pki
