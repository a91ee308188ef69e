// The REST path's TLS settings for the test PKI's client: its CA, certificate, key and
// fingerprint.
#pragma once

#include "pki/test_pki.h"
#include "settings_generated.h"

namespace rest_test {

inline cloud::settings::SSLT client_ssl(const testing_support::pki::test_pki& pki) {
  cloud::settings::SSLT ssl;
  ssl.ca_certificates = {pki.ca.cert_pem};
  ssl.client_certificate = pki.client.cert_pem;
  ssl.client_key = pki.client.key_pem;
  ssl.client_fingerprint = pki.fingerprint;
  return ssl;
}

}  // namespace rest_test
