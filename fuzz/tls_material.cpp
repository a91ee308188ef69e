// The TLS material the library is given (files of VELINOR_TLS_DIR, the embedding program's
// setters), loaded by the REST path and by the WebSocket path. The input is the material's
// parts separated by lines "==": CA text, client certificate, client key, key pass phrase,
// fingerprint. Properties: loading either succeeds or fails with the documented error
// (ssl_error on the REST path, boost::system::system_error on the WebSocket path); it is
// deterministic; both paths, which read the material one way, accept the same material
// (given a CA text, which only the REST path requires); the pass phrase never shows in an error text or a log line; the
// fingerprint shows in a log line only masked; no error text or log line quotes the material: no run of six bytes of
// the input shows in them unless it is part of a known PEM label, which the diagnosis may name, or of the texts that
// loading material which holds no secret gives (the words the diagnosis is made of, "not a certificate").
#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "capture/capturing_sink.h"
#include "common/exceptions.h"
#include "fuzz_check.h"
#include "pki/test_pki.h"
#include "rest-client/ssl_context.h"
#include "settings_generated.h"
#include "websocket_client/ssl_context.h"

namespace {

using namespace cloud::velkit;

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (parts.size() < 4) {
    const std::size_t at = text.find("\n==\n", from);
    if (at == std::string::npos) break;
    parts.push_back(text.substr(from, at - from));
    from = at + 4;
  }
  parts.push_back(text.substr(from));
  parts.resize(5);
  return parts;
}

std::string rest_outcome(const qvlog::sublogger& log, const cloud::settings::SSLT& ssl) {
  try {
    ssl_context context(log, ssl);
    return "ok " + std::to_string(context.ca_certificate_count());
  } catch (const ssl_error& e) {
    return e.what();
  }
}

std::string websocket_outcome(const qvlog::sublogger& log, const cloud::settings::SSLT& ssl) {
  try {
    ssl_context_wrapper context(log, ssl, boost::asio::ssl::context::tls_client);
    return "ok";
  } catch (const boost::system::system_error& e) {
    return e.what();
  }
}

// The error texts and log lines of loading `ssl` on both paths.
std::vector<std::string> texts_of(const cloud::settings::SSLT& ssl) {
  const auto sink = testing_support::capturing_sink::create();
  const auto log = sink->sublogger("tls");
  std::vector<std::string> texts{rest_outcome(log, ssl), websocket_outcome(log, ssl)};
  for (const auto& text : sink->texts())
    texts.push_back(text);
  return texts;
}

// The length of the runs of input bytes that no text may show unless they are words of the
// texts.
constexpr std::size_t run_length = 6;

// Adds every run of run_length bytes of `text` to `runs`.
template <typename Set>
void add_runs(std::string_view text, Set& runs) {
  for (std::size_t i = 0; i + run_length <= text.size(); ++i)
    runs.emplace(text.substr(i, run_length));
}

// The words of the texts that loading material without a secret gives: every slot (CA,
// client certificate, client key) empty, not PEM, a file name, blocks of each known label
// (not DER, not Base64, without an end line) and of an unknown one, with and without a pass
// phrase; a CA bundle with a broken second block; a key of another certificate; a pair whose
// key is too small for the security level; texts that hold a NUL byte.
const std::unordered_set<std::string>& vocabulary() {
  static const std::unordered_set<std::string> words = [] {
    const auto pki = testing_support::pki::make_test_pki();
    const std::string& ca = pki.ca.cert_pem;
    const std::string& cert = pki.client.cert_pem;
    const std::string& key = pki.client.key_pem;
    std::vector<std::string> candidates = {"", "garbage", "/etc/tls/client.pem",
                                           "-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n",
                                           std::string("garbage\0", 8)};
    // Each known label around a body that is not DER, one that is not Base64 and one without
    // its end line: OpenSSL's own reasons ("bad base64 decode", ...) are words of the texts.
    for (const auto label : known_pem_labels()) {
      const std::string name(label);
      const std::string begin = "-----BEGIN " + name + "-----\n";
      const std::string end = "-----END " + name + "-----\n";
      candidates.push_back(begin + "AAAA\n" + end);
      candidates.push_back(begin + "@@@@\n" + end);
      candidates.push_back(begin + "AAAA\n");
    }
    std::vector<cloud::settings::SSLT> materials;
    for (int slot = 0; slot < 3; ++slot) {
      for (const auto& candidate : candidates) {
        for (const char* pass : {"", "pass"}) {
          cloud::settings::SSLT ssl;
          ssl.ca_certificates = {slot == 0 ? candidate : ca};
          ssl.client_certificate = slot == 1 ? candidate : cert;
          ssl.client_key = slot == 2 ? candidate : key;
          ssl.key_password = pass;
          materials.push_back(ssl);
        }
      }
    }
    cloud::settings::SSLT ssl;
    ssl.ca_certificates = {ca + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"};
    ssl.client_certificate = cert;
    ssl.client_key = pki.other_client.key_pem;
    materials.push_back(ssl);
    ssl.ca_certificates = {ca};
    ssl.client_certificate = pki.weak_client.cert_pem;
    ssl.client_key = pki.weak_client.key_pem;
    materials.push_back(ssl);
    materials.emplace_back();
    std::unordered_set<std::string> out;
    for (const auto& material : materials) {
      for (const auto& text : texts_of(material))
        add_runs(text, out);
    }
    for (const auto label : known_pem_labels())
      add_runs(" " + std::string(label) + " ", out);
    return out;
  }();
  return words;
}

// Every run of six bytes of the input that shows in one of the texts is one of the words
// that the texts are made of (a known PEM label, as the diagnosis names it, "a CERTIFICATE
// block", or a run of the texts that material without a secret gives).
void check_nothing_quoted(std::string_view input, const std::vector<std::string>& texts) {
  const auto& words = vocabulary();
  std::unordered_set<std::string_view> shown;
  for (const auto& text : texts)
    add_runs(text, shown);
  for (std::size_t i = 0; i + run_length <= input.size(); ++i) {
    const std::string_view run = input.substr(i, run_length);
    if (shown.count(run) != 0)
      FUZZ_CHECK(words.count(std::string(run)) != 0, "no error text or log line quotes the material");
  }
}

bool printable_ascii(const std::string& text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto sink = testing_support::capturing_sink::create();
  static const auto log = sink->sublogger("tls");
  sink->clear();
  const auto parts = split(std::string(reinterpret_cast<const char*>(data), size));
  cloud::settings::SSLT ssl;
  if (!parts[0].empty()) ssl.ca_certificates.push_back(parts[0]);
  ssl.client_certificate = parts[1];
  ssl.client_key = parts[2];
  ssl.key_password = parts[3];
  ssl.client_fingerprint = parts[4];

  const std::string rest = rest_outcome(log, ssl);
  FUZZ_CHECK(rest_outcome(log, ssl) == rest, "loading on the REST path is deterministic");
  const std::string websocket = websocket_outcome(log, ssl);
  FUZZ_CHECK(websocket_outcome(log, ssl) == websocket, "loading on the WebSocket path is deterministic");
  if (!ssl.ca_certificates.empty()) {
    FUZZ_CHECK(rest.starts_with("ok ") == (websocket == "ok"), "both paths accept the same material");
  }

  std::vector<std::string> texts = sink->texts();
  texts.push_back(rest);
  texts.push_back(websocket);
  check_nothing_quoted(std::string_view(reinterpret_cast<const char*>(data), size), texts);

  // The library's own texts and OpenSSL's are printable ASCII: a secret that holds another
  // byte cannot be part of them by chance, so finding it in a text is a leak.
  if (ssl.key_password.size() >= 4 && !printable_ascii(ssl.key_password)) {
    FUZZ_CHECK(rest.find(ssl.key_password) == std::string::npos, "no error text shows the pass phrase");
    FUZZ_CHECK(websocket.find(ssl.key_password) == std::string::npos, "no error text shows the pass phrase");
    for (const auto& text : sink->texts())
      FUZZ_CHECK(text.find(ssl.key_password) == std::string::npos, "no log line shows the pass phrase");
  }
  if (ssl.client_fingerprint.size() >= 4 && !printable_ascii(ssl.client_fingerprint)) {
    for (const auto& text : sink->texts())
      FUZZ_CHECK(text.find(ssl.client_fingerprint) == std::string::npos, "the fingerprint is logged only masked");
  }
  return 0;
}
