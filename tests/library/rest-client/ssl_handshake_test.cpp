// A real mutual-TLS connection from libcurl to the cloud double through the SSL context
// callback: the double must see the client certificate and exactly the fingerprint bytes,
// and the transfer must fail when the material is wrong.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "capture/capturing_sink.h"
#include "cloud-double/server.h"
#include "common/exceptions.h"
#include "pki/test_pki.h"
#include "rest-client/client_ssl.h"
#include "rest-client/libcurl-wrapper/easy-handle.h"
#include "rest-client/ssl_context.h"

namespace {

using cloud::velkit::ssl_context;
using handle_t = cloud::velkit::easy_handle<cloud::velkit::libcurl_easy_handle_traits>;

size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// One POST as the REST path makes it: only the callback's CA certificates are trusted.
// `ciphers`, when given, replaces libcurl's cipher list (and with it, maybe, the context's
// security level).
CURLcode post(const std::string& url, ssl_context& context, const char* ciphers = nullptr) {
  CURL* curl = curl_easy_init();
  if (ciphers != nullptr) curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, ciphers);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, "");
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &handle_t::sslctx_function);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &context);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return rc;
}

TEST(SslHandshake, CloudDoubleSeesTheClientCertificateAndTheFingerprint) {
  const auto& pki = testing_support::pki::shared();
  cloud_double::server_options options;
  options.tls = cloud_double::material_from(pki);
  cloud_double::server server(options);
  auto cap = testing_support::capturing_sink::create();
  const auto log = cap->sublogger("rest");

  ssl_context context(log, rest_test::client_ssl(pki));
  ASSERT_EQ(post(server.url() + "/ver1/settings", context), CURLE_OK);
  const auto connections = server.recording().connections();
  ASSERT_EQ(connections.size(), 1u);
  // The double requires a client certificate that its CA signed: accepted means presented.
  EXPECT_FALSE(connections[0].refused) << connections[0].refusal;
  ASSERT_TRUE(connections[0].fingerprint_ext.has_value());
  EXPECT_EQ(*connections[0].fingerprint_ext, pki.fingerprint);
  EXPECT_EQ(connections[0].alpn, "h2");
}

TEST(SslHandshake, WrongMaterialFailsTheTransfer) {
  const auto& pki = testing_support::pki::shared();
  cloud_double::server_options options;
  options.tls = cloud_double::material_from(pki);
  cloud_double::server server(options);
  auto cap = testing_support::capturing_sink::create();
  const auto log = cap->sublogger("rest");

  // A key of another pair never reaches a transfer: the material's loading refuses it.
  auto mismatched = rest_test::client_ssl(pki);
  mismatched.client_certificate = pki.other_client.cert_pem;  // not the certificate of this key
  EXPECT_THROW(ssl_context(log, mismatched), cloud::velkit::ssl_error);
  // A context of libcurl's that is stricter than the one the loading judged the pair in
  // refuses it in the callback, for what it is.
  ssl_context good(log, rest_test::client_ssl(pki));
  EXPECT_EQ(post(server.url() + "/ver1/settings", good, "DEFAULT:@SECLEVEL=4"), CURLE_SSL_CERTPROBLEM);
  EXPECT_TRUE(
      cap->contains("the client certificate has a key too small for OpenSSL's security level 4 (ee key too "
                    "small)"));
  EXPECT_FALSE(cap->contains("don't match"));

  auto untrusted = rest_test::client_ssl(pki);
  untrusted.ca_certificates = {pki.other_ca.cert_pem};
  ssl_context other_ca(log, untrusted);
  EXPECT_EQ(post(server.url() + "/ver1/settings", other_ca), CURLE_PEER_FAILED_VERIFICATION);
}

}  // namespace
