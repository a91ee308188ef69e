// The client against the cloud double: a release that meets a burst of settings pushed over
// the WebSocket channel finds nothing freed under the pushes; a release without a stop while
// the service holds a reply waits for no peer; the cache-only checks; log handlers that check
// URLs from inside their calls. Both log modes where it matters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud-double/remote_settings.h"
#include "cloud-double/server.h"
#include "facade/double_client.h"
#include "facade/recording_handler.h"
#include "pki/test_pki.h"
#include "settings_generated.h"
#include "velinor/rc.h"
#include "velinor/velinor.h"
#include "wait_for.h"

namespace {

using namespace cloud::velkit;
namespace fs = cloud::settings;
using namespace facade_test;
using testing_support::wait_for;

class FacadeTeardown : public ::testing::TestWithParam<qvlog::log_mode> {};

TEST_P(FacadeTeardown, ReleaseRacingSettingsPushes) {
  cloud_double::server server(double_options());
  server.behaviour().set_remote_settings(remote(server.url(), 0));
  constexpr int rounds = 30;
  constexpr int pushes = 60;
  for (int round = 0; round < rounds; ++round) {
    recording_handler handler;
    velinor* client = new velinor("client-1", "linux test", client_platforms::pt_linux, false);
    ASSERT_EQ(client->set_log_handler(&handler), rc::success);
    ASSERT_EQ(client->set_log_mode(GetParam()), rc::success);
    ASSERT_NO_FATAL_FAILURE(connect_to(client, server)) << round;
    ASSERT_TRUE(wait_for([&] { return server.websocket_count() == 1; })) << round;

    std::atomic<int> sent = 0;
    std::thread pusher([&] {
      for (int i = 1; i <= pushes; ++i) {
        server.ws_push_settings(remote(server.url(), static_cast<std::uint32_t>(round * pushes + i)));
        ++sent;
      }
    });
    // Release while the pushes are still being applied, at a different point in each round.
    ASSERT_TRUE(wait_for([&] { return sent >= 1 + (round * 7) % (pushes - 1); })) << round;
    client->stop();
    client->reset_log_handler();
    client->release();
    pusher.join();
    ASSERT_TRUE(wait_for([&] { return server.websocket_count() == 0; })) << round;
  }
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(LogModes, FacadeTeardown, ::testing::Values(qvlog::log_mode::sync, qvlog::log_mode::async));

// release() without stop(), which the interface allows, after a check whose reply the service
// holds and whose caller has given up: the release ends the transfer at once, although the
// transport's own limit lies far beyond the test's.
TEST(FacadeRelease, WithoutStopEndsWhatTheServiceHolds) {
  cloud_double::server server(double_options());
  auto settings_of_service = remote(server.url(), 0);
  settings_of_service.connection->http_timeout_ms = 600000;
  server.behaviour().set_remote_settings(settings_of_service);
  cloud_double::path_scenario held;
  held.hold_until_released = true;
  server.behaviour().set_scenario("/ver1/checkURL", held);
  recording_handler handler;
  velinor* client = new velinor("client-1", "linux test", client_platforms::pt_linux, false);
  ASSERT_EQ(client->set_log_handler(&handler), rc::success);
  ASSERT_NO_FATAL_FAILURE(connect_to(client, server));

  std::future<void> released;
  const cloud_double::release_at_end release(server.behaviour(), {"/ver1/checkURL"});
  check_url_result_iface* out = nullptr;
  EXPECT_EQ(client->check_url("http://held.example/", &out, false), rc::connection_error);  // gave up
  ASSERT_TRUE(wait_for([&] {
    for (const auto& r : server.recording().requests())
      if (r.req.path == "/ver1/checkURL") return true;
    return false;
  }));
  released = std::async(std::launch::async, [client] { client->release(); });
  EXPECT_EQ(released.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the release waits";
}

// What a check's code says of the connection, and where the reason is read. connect() answers
// 0 once its attempt is over, whether the login succeeded or not: a login that fails (a port
// nobody listens on, a CA that did not sign the service's certificate) is logged as "failed to
// connect to <endpoint> because of <reason>" and every check answers 5 until a login succeeds.
// TLS material that does not load fails connect() itself with 1, and its line names the
// argument and what is wrong with it; an empty endpoint list fails it with 4. Such a connect()
// makes no attempt and builds nothing: like before connect() and after stop(), a check that the
// cache cannot answer then answers 1.
TEST(FacadeResultCodes, WhatTheChecksAnswerBeforeDuringAndAfterAConnection) {
  // The second endpoint refuses connections: nobody listens on its port.
  auto options = double_options();
  options.endpoints.resize(2);
  options.endpoints[1].mode = cloud_double::endpoint_mode::refuse;
  cloud_double::server server(options);
  server.behaviour().set_remote_settings(remote(server.url(), 0));  // the service names itself alone
  const auto& pki = testing_support::pki::shared();
  const std::string closed_endpoint = server.url(1);

  struct attempt {
    const char* what;
    std::string endpoint;  // empty: none
    std::string ca, key, certificate;
    int connected;  // what connect() answers
    int checked;    // what a check then answers
    std::string line;
  };
  const std::string not_loaded =
      "failed to connect because of ssl error: can't load cert because of "
      "PEM_read_bio_X509 failed: ";
  const attempt attempts[] = {
      {"the service answers", server.url(), pki.ca.cert_pem, pki.client.key_pem, pki.client.cert_pem, rc::success,
       rc::success, "client connected to endpoint " + server.url()},
      {"nobody listens", closed_endpoint, pki.ca.cert_pem, pki.client.key_pem, pki.client.cert_pem, rc::success,
       rc::token_expired,
       "failed to connect to " + closed_endpoint +
           " because of failed to login because of curl error: Couldn't connect to server"},
      {"a CA that did not sign the service's certificate", server.url(), pki.other_ca.cert_pem, pki.client.key_pem,
       pki.client.cert_pem, rc::success, rc::token_expired,
       "failed to connect to " + server.url() +
           " because of failed to login because of curl error: SSL peer certificate or SSH remote key was not OK"},
      {"file names where the texts belong", server.url(), "/etc/velinor/ca.pem", "/etc/velinor/client.key",
       "/etc/velinor/client.pem", rc::connection_error, rc::connection_error,
       not_loaded + "the CA certificate text given to set_ssl_ctx is not PEM text (it reads like a file name: "
                    "the file's contents belong there)"},
      {"key and certificate swapped", server.url(), pki.ca.cert_pem, pki.client.cert_pem, pki.client.key_pem,
       rc::connection_error, rc::connection_error,
       not_loaded + "the client certificate given to set_ssl_ctx holds a PRIVATE KEY block, not a certificate (are "
                    "the key and the certificate swapped?)"},
      {"no endpoint", "", pki.ca.cert_pem, pki.client.key_pem, pki.client.cert_pem, rc::internal_error,
       rc::connection_error, "failed to connect because of unhandled exception: endpoint container is empty"},
  };
  const char* const hash = "44d88612fea8a8f36de82e1278abb02f";
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.what);
    recording_handler handler;
    std::unique_ptr<velinor, release_client> client(
        new velinor("client-1", "linux test", client_platforms::pt_linux, false));
    ASSERT_EQ(client->set_log_handler(&handler), rc::success);
    check_detect_result_iface* out = nullptr;
    EXPECT_EQ(client->check_detect(hash, &out), rc::connection_error) << "before connect()";

    public_settings_iface* settings = client->settings();
    EXPECT_EQ(settings->reset_endpoints(), rc::success);
    if (!a.endpoint.empty()) {
      EXPECT_EQ(settings->add_endpoint(a.endpoint.c_str()), rc::success);
    }
    EXPECT_EQ(settings->set_ssl_ctx(a.ca.c_str(), a.key.c_str(), a.certificate.c_str(), ""), rc::success)
        << "the setter takes any text";
    settings->release();
    EXPECT_EQ(client->connect(), a.connected);
    EXPECT_EQ(handler.containing(a.line).size(), 1u) << a.line;
    EXPECT_EQ(client->check_detect(hash, &out), a.checked);
    if (out != nullptr) out->release();
    out = nullptr;

    client->stop();
    // (A verdict the cache holds is still answered from it.)
    EXPECT_EQ(client->check_detect("3395856ce81f2b7382dee72602f798b642f14140", &out), rc::connection_error)
        << "after stop()";
    if (out != nullptr) out->release();
    client->reset_log_handler();
  }
}

// check_tls_material judges the TLS material as connect() does, without connecting: nothing is
// asked of the service and nothing is connected; a connect() afterwards answers the same and
// writes the same line.
TEST(FacadeResultCodes, TlsMaterialIsJudgedWithoutConnecting) {
  cloud_double::server server(double_options());
  server.behaviour().set_remote_settings(remote(server.url(), 0));
  const auto& pki = testing_support::pki::shared();
  const std::string not_loaded =
      "failed to connect because of ssl error: can't load cert because of PEM_read_bio_X509 failed: ";
  const struct {
    const char* what;
    std::string ca, key, certificate;
    int code;
    std::string line;  // empty: none
  } rows[] = {
      {"material that loads", pki.ca.cert_pem, pki.client.key_pem, pki.client.cert_pem, rc::success, ""},
      {"file names where the texts belong", "/etc/velinor/ca.pem", "/etc/velinor/client.key", "/etc/velinor/client.pem",
       rc::connection_error,
       not_loaded + "the CA certificate text given to set_ssl_ctx is not PEM text (it reads like a file name: "
                    "the file's contents belong there)"},
      {"key and certificate swapped", pki.ca.cert_pem, pki.client.cert_pem, pki.client.key_pem, rc::connection_error,
       not_loaded + "the client certificate given to set_ssl_ctx holds a PRIVATE KEY block, not a certificate (are "
                    "the key and the certificate swapped?)"},
      // Material that loads but cannot be used: the certificate and key are judged together,
      // as every handshake would judge them.
      {"a key of another pair", pki.ca.cert_pem, pki.other_client.key_pem, pki.client.cert_pem, rc::connection_error,
       "failed to connect because of ssl error: the client key given to set_ssl_ctx does not belong to the client "
       "certificate given to set_ssl_ctx"},
      {"an RSA-1024 pair", pki.ca.cert_pem, pki.weak_client.key_pem, pki.weak_client.cert_pem, rc::connection_error,
       "failed to connect because of ssl error: the client certificate given to set_ssl_ctx has a key too small for "
       "OpenSSL's security level "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::size_t requests = server.recording().requests().size();
    recording_handler handler;
    std::unique_ptr<velinor, release_client> client(
        new velinor("client-1", "linux test", client_platforms::pt_linux, false));
    ASSERT_EQ(client->set_log_handler(&handler), rc::success);
    public_settings_iface* settings = client->settings();
    EXPECT_EQ(settings->reset_endpoints(), rc::success);
    EXPECT_EQ(settings->add_endpoint(server.url().c_str()), rc::success);
    EXPECT_EQ(settings->set_ssl_ctx(row.ca.c_str(), row.key.c_str(), row.certificate.c_str(), ""), rc::success);
    settings->release();

    EXPECT_EQ(client->check_tls_material(), row.code);
    if (!row.line.empty()) {
      EXPECT_EQ(handler.containing(row.line).size(), 1u) << row.line;
    }
    EXPECT_TRUE(handler.containing("try to connect").empty());
    check_detect_result_iface* out = nullptr;
    EXPECT_EQ(client->check_detect("44d88612fea8a8f36de82e1278abb02f", &out), rc::connection_error)
        << "nothing is connected";
    if (out != nullptr) out->release();
    EXPECT_EQ(server.recording().requests().size(), requests);

    EXPECT_EQ(client->connect(), row.code);
    if (!row.line.empty()) {
      EXPECT_EQ(handler.containing(row.line).size(), 2u) << row.line;
    }
    client->stop();
    client->reset_log_handler();
  }
}

// The TLS folder's files are read whole, and a NUL byte in one of its PEM texts is a named
// mistake of that file: check_tls_material() and connect() answer 1 with a line that names
// the file, never a text cut at the NUL that one transport would read otherwise than the
// other. (The setters take C strings, which end at their NUL.)
TEST(FacadeResultCodes, ANulByteInATlsFileIsNamed) {
  const auto& pki = testing_support::pki::shared();
  const std::string nul("\0\n", 2);
  std::string dir = (std::filesystem::temp_directory_path() / "velinor-tls-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const struct {
    const char* what;
    const char* file;
    std::string text;  // empty: as written
    std::string line;  // empty: loads
  } rows[] = {
      {"the folder as written", "ca.pem", "", ""},
      {"a NUL line between two CA certificates", "ca.pem", pki.ca.cert_pem + nul + pki.other_ca.cert_pem,
       "can't load cert because of PEM_read_bio_X509 failed: the CA certificate text in " + dir +
           "/ca.pem holds a NUL byte"},
      {"a NUL line before the CA certificate", "ca.pem", nul + pki.ca.cert_pem,
       "can't load cert because of PEM_read_bio_X509 failed: the CA certificate text in " + dir +
           "/ca.pem holds a NUL byte"},
      {"a NUL byte in the client certificate", "client.pem", pki.client.cert_pem + nul,
       "can't load cert because of PEM_read_bio_X509 failed: the client certificate in " + dir +
           "/client.pem holds a NUL byte"},
      {"a NUL byte in the client key", "client.key", nul + pki.client.key_pem,
       "can't load key because of PEM_read_bio_PrivateKey failed: the client key in " + dir +
           "/client.key holds a NUL byte"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testing_support::pki::write_tls_dir(pki, dir, {.with_server_files = false});
    if (!row.text.empty()) std::ofstream(dir + "/" + row.file, std::ios::binary | std::ios::trunc) << row.text;
    recording_handler handler;
    ::setenv("VELINOR_TLS_DIR", dir.c_str(), 1);
    std::unique_ptr<velinor, release_client> client(
        new velinor("client-1", "linux test", client_platforms::pt_linux, false));
    ::unsetenv("VELINOR_TLS_DIR");
    ASSERT_EQ(client->set_log_handler(&handler), rc::success);
    if (row.line.empty()) {
      EXPECT_EQ(client->check_tls_material(), rc::success);
      EXPECT_TRUE(handler.containing("ssl error").empty());
      continue;
    }
    const std::string line = "failed to connect because of ssl error: " + row.line;
    EXPECT_EQ(client->check_tls_material(), rc::connection_error);
    EXPECT_EQ(handler.containing(line).size(), 1u) << line;
    EXPECT_EQ(client->connect(), rc::connection_error);
    EXPECT_EQ(handler.containing(line).size(), 2u) << line;
    EXPECT_TRUE(handler.containing("try to connect").empty());
    client->stop();
    client->reset_log_handler();
  }
  std::filesystem::remove_all(dir);
}

// A connect() that finds no endpoint makes no attempt and leaves the working connection as it
// was: checks the cache cannot answer are still answered by the service.
TEST(FacadeResultCodes, AConnectWithoutEndpointsLeavesAWorkingConnectionAlone) {
  cloud_double::server server(double_options());
  server.behaviour().set_remote_settings(remote(server.url(), 0));
  recording_handler handler;
  std::unique_ptr<velinor, release_client> client(
      new velinor("client-1", "linux test", client_platforms::pt_linux, false));
  ASSERT_EQ(client->set_log_handler(&handler), rc::success);
  ASSERT_NO_FATAL_FAILURE(connect_to(client.get(), server));
  public_settings_iface* settings = client->settings();
  EXPECT_EQ(settings->reset_endpoints(), rc::success);
  settings->release();
  EXPECT_EQ(client->connect(), rc::internal_error);
  for (const char* url : {"http://fresh.example/1", "http://fresh.example/2"}) {
    check_url_result_iface* out = nullptr;
    EXPECT_EQ(client->check_url(url, &out, false), rc::success) << url;
    if (out != nullptr) out->release();
  }
  client->stop();
  client->reset_log_handler();
}

// A TLS setter called while connected connects anew at once, on the caller's thread: material
// that does not load fails there (the setter still answers 0), the working connection stays
// and the next connect() answers 1; material that loads makes a new connection before the
// setter returns.
TEST(FacadeResultCodes, ATlsSetterWhileConnectedConnectsAnewAndKeepsAWorkingConnection) {
  cloud_double::server server(double_options());
  server.behaviour().set_remote_settings(remote(server.url(), 0));
  const auto& pki = testing_support::pki::shared();
  recording_handler handler;
  std::unique_ptr<velinor, release_client> client(
      new velinor("client-1", "linux test", client_platforms::pt_linux, false));
  ASSERT_EQ(client->set_log_handler(&handler), rc::success);
  ASSERT_NO_FATAL_FAILURE(connect_to(client.get(), server));
  const std::string connected = "client connected to endpoint " + server.url();
  ASSERT_EQ(handler.containing(connected).size(), 1u);
  auto uncached_checks = [&client](const char* what) {
    for (int i = 0; i < 3; ++i) {
      const std::string url = std::string("http://") + what + ".example/" + std::to_string(i);
      check_url_result_iface* out = nullptr;
      EXPECT_EQ(client->check_url(url.c_str(), &out, false), rc::success) << url;
      if (out != nullptr) out->release();
    }
  };

  public_settings_iface* settings = client->settings();
  EXPECT_EQ(settings->set_server_ssl_ctx("not a certificate"), rc::success);
  // Written during the setter, on its thread.
  const auto failed = handler.containing(
      "failed to apply cloud.settings.SSLT change to connector because of can't "
      "load cert because of PEM_read_bio_X509 failed: the CA certificate text "
      "given to set_server_ssl_ctx is not PEM text");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].thread, std::this_thread::get_id());
  uncached_checks("kept");
  EXPECT_EQ(client->connect(), rc::connection_error);
  uncached_checks("still-kept");

  EXPECT_EQ(settings->set_server_ssl_ctx(pki.ca.cert_pem.c_str()), rc::success);
  const auto reconnected = handler.containing(connected);
  ASSERT_EQ(reconnected.size(), 2u);
  EXPECT_EQ(reconnected[1].thread, std::this_thread::get_id());
  uncached_checks("new");
  settings->release();
  client->stop();
  client->reset_log_handler();
}

// The cache-only checks answer exactly what a full check left in the cache, and nothing else:
// a miss before the full check, a text never checked, a URL the full check refuses and a check
// or cache the service switched off all leave the answer to the full check.
TEST(FacadeCacheOnly, AnswersWhatTheFullCheckCachedWhileCheckAndCacheAreOn) {
  cloud_double::server server(double_options());
  server.behaviour().set_remote_settings(remote(server.url(), 0));
  const std::string url = "http://cached.example/page?q=1";
  const std::string hash = "0123456789abcdef0123456789abcdef01234567";
  server.behaviour().set_url_verdict(url, {1, 7});  // verdict 6: white bit 0 taken away
  server.behaviour().set_detect_verdict(hash, {"Eicar", 129});
  recording_handler handler;
  std::unique_ptr<velinor, release_client> client(
      new velinor("client-1", "linux test", client_platforms::pt_linux, false));
  ASSERT_EQ(client->set_log_handler(&handler), rc::success);
  ASSERT_NO_FATAL_FAILURE(connect_to(client.get(), server));

  check_url_result_iface* url_out = nullptr;
  check_detect_result_iface* detect_out = nullptr;
  EXPECT_EQ(client->check_url_cached(url.c_str(), &url_out), rc::not_cached);
  EXPECT_EQ(client->check_detect_cached(hash.c_str(), &detect_out), rc::not_cached);
  EXPECT_EQ(url_out, nullptr);
  EXPECT_EQ(detect_out, nullptr);

  ASSERT_EQ(client->check_url(url.c_str(), &url_out, false), rc::success);
  ASSERT_EQ(url_out->verdict(), 6u);
  url_out->release();
  ASSERT_EQ(client->check_detect(hash.c_str(), &detect_out), rc::success);
  detect_out->release();
  handler.clear();

  // The cache keeps a verdict on its own pool, shortly after the full check has answered.
  url_out = nullptr;
  detect_out = nullptr;
  ASSERT_TRUE(wait_for([&] { return client->check_url_cached(url.c_str(), &url_out) == rc::success; }));
  ASSERT_NE(url_out, nullptr);
  EXPECT_EQ(url_out->verdict(), 6u);
  url_out->release();
  ASSERT_TRUE(wait_for([&] { return client->check_detect_cached(hash.c_str(), &detect_out) == rc::success; }));
  ASSERT_NE(detect_out, nullptr);
  EXPECT_EQ(detect_out->verdict(), 129);
  EXPECT_STREQ(detect_out->name(), "Eicar");
  detect_out->release();
  // A hit is logged as the full check logs its verdict.
  EXPECT_EQ(
      handler.containing("check url result for " + url + ": white categories mask 1, black categories mask 7").size(),
      1u);
  EXPECT_EQ(handler.containing("check detect result for hash " + hash + ": name Eicar, verdict 129").size(), 1u);

  // Misses: never asked, refused by the full check for its length; none is logged.
  handler.clear();
  const struct {
    const char* what;
    std::string url;
  } misses[] = {
      {"another URL", "http://cached.example/page?q=2"},
      {"a URL longer than 64 KiB", url + "&" + std::string(64 * 1024, 'a')},
  };
  for (const auto& miss : misses) {
    url_out = nullptr;
    EXPECT_EQ(client->check_url_cached(miss.url.c_str(), &url_out), rc::not_cached) << miss.what;
    EXPECT_EQ(url_out, nullptr) << miss.what;
  }
  EXPECT_EQ(client->check_detect_cached("ffffffffffffffffffffffffffffffffffffffff", &detect_out), rc::not_cached);
  // (The library's own threads may log meanwhile: only lines of checks count.)
  for (const char* part : {"check url result", "check detect result", "failed to check"})
    EXPECT_EQ(handler.containing(part).size(), 0u) << part;

  // The service switches the URL cache and the file check off: both cache-only checks miss,
  // and the full file check gives the refusal.
  ASSERT_TRUE(wait_for([&] { return server.websocket_count() == 1; }));
  auto off = remote(server.url(), 1);
  off.check->check_url->use_cache = false;
  off.check->check_file->enable = false;
  server.ws_push_settings(off);
  ASSERT_TRUE(wait_for([&] {
    check_detect_result_iface* out = nullptr;
    const int code = client->check_detect(hash.c_str(), &out);
    if (out != nullptr) out->release();
    return code == rc::disabled;
  }));
  ASSERT_TRUE(wait_for([&] {
    check_url_result_iface* out = nullptr;
    const int code = client->check_url_cached(url.c_str(), &out);
    if (out != nullptr) out->release();
    return code == rc::not_cached;
  }));
  detect_out = nullptr;
  EXPECT_EQ(client->check_detect_cached(hash.c_str(), &detect_out), rc::not_cached);
  EXPECT_EQ(detect_out, nullptr);
  client->stop();
  client->reset_log_handler();
  client.reset();
  server.stop();
}

class HandlerCallsBack : public ::testing::TestWithParam<qvlog::log_mode> {};

// At debug level, a handler checks a cached URL from the line of a hit on it, cache-only and
// full: the two hits' own lines come after the line being handled, once the handler has
// returned.
TEST_P(HandlerCallsBack, ChecksOfACachedUrlFromTheLineOfAHit) {
  cloud_double::server server(double_options());
  server.behaviour().set_remote_settings(remote(server.url(), 0));
  const std::string url = "http://cached.example/page?q=1";
  server.behaviour().set_url_verdict(url, {1, 7});
  const std::string result_line = "check url result for " + url;

  std::atomic<bool> armed{false};
  std::atomic<bool> nested_done{false};
  int nested_cached_rc = -1;
  int nested_full_rc = -1;
  std::size_t lines_when_nested_returned = 0;
  velinor* target = nullptr;
  calling_handler handler([&](const std::string& line) {
    if (line.find(result_line) == std::string::npos || !armed.exchange(false)) return;
    check_url_result_iface* out = nullptr;
    nested_cached_rc = target->check_url_cached(url.c_str(), &out);
    if (out != nullptr) out->release();
    out = nullptr;
    nested_full_rc = target->check_url(url.c_str(), &out, false);
    if (out != nullptr) out->release();
    lines_when_nested_returned = handler.count(result_line);
    nested_done = true;
  });
  auto client = connected_client(server, handler, "%m", GetParam());
  target = client.get();
  ASSERT_EQ(client->set_log_level(qvlog::levels::dbg), rc::success);
  check_url_result_iface* out = nullptr;
  ASSERT_EQ(client->check_url(url.c_str(), &out, false), rc::success);
  out->release();
  ASSERT_TRUE(wait_for([&] {
    check_url_result_iface* hit = nullptr;
    const int code = client->check_url_cached(url.c_str(), &hit);
    if (hit != nullptr) hit->release();
    return code == rc::success;
  }));
  // The full check's line and the hit's, delivered (the logging thread may still hold them).
  const std::size_t before = 2;
  ASSERT_TRUE(wait_for([&] { return handler.count(result_line) == before; }));

  armed = true;
  std::atomic<bool> outer_done{false};
  int outer_rc = -1;
  std::thread outer([&] {
    check_url_result_iface* hit = nullptr;
    outer_rc = client->check_url_cached(url.c_str(), &hit);
    if (hit != nullptr) hit->release();
    outer_done = true;
  });
  expect_finished([&] { return outer_done.load() && nested_done.load() && handler.count(result_line) == before + 3; },
                  "checks from a hit's line");
  outer.join();
  EXPECT_EQ(outer_rc, rc::success);
  EXPECT_EQ(nested_cached_rc, rc::success);
  EXPECT_EQ(nested_full_rc, rc::success);
  EXPECT_EQ(lines_when_nested_returned, before + 1);
  EXPECT_FALSE(handler.overlapped());
  client->stop();
  client->reset_log_handler();
  client.reset();
  server.stop();
}

// A handler makes a full check of a new URL, a cached check and a settings change from the
// first line of every statement that a full check and a settings change, and the calls the
// handler makes, write, at trace level: every call is answered, from whatever lock or thread
// the line was written under.
TEST_P(HandlerCallsBack, CallsFromTheFirstLineOfEveryStatement) {
  cloud_double::server server(double_options());
  server.behaviour().set_remote_settings(remote(server.url(), 0));
  const std::string cached_url = "http://cached.example/page?q=1";
  server.behaviour().set_url_verdict(cached_url, {1, 7});
  const std::string endpoint = server.url();

  std::atomic<bool> armed{false};
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::mutex mutex;
  std::set<std::string> statements;   // guarded by mutex
  std::vector<std::string> failures;  // guarded by mutex
  velinor* target = nullptr;
  calling_handler handler([&](const std::string& line) {
    if (!armed.load()) return;
    // Each line starts with its statement's place: "file.cpp(123) ".
    const std::string statement = line.substr(0, line.find(' '));
    int n = 0;
    {
      std::lock_guard lock(mutex);
      if (!statements.insert(statement).second) return;
      n = static_cast<int>(statements.size());
    }
    ++started;
    check_url_result_iface* out = nullptr;
    const std::string fresh = "http://nested.example/" + std::to_string(n);
    const int full = target->check_url(fresh.c_str(), &out, false);
    if (out != nullptr) out->release();
    out = nullptr;
    const int cached = target->check_url_cached(cached_url.c_str(), &out);
    if (out != nullptr) out->release();
    public_settings_iface* settings = target->settings();
    const int setting = settings->add_endpoint(endpoint.c_str());  // there already: nothing changes
    settings->release();
    if (full != rc::success || cached != rc::success || setting != rc::success) {
      std::lock_guard lock(mutex);
      failures.push_back(statement + ": full check " + std::to_string(full) + ", cached check " +
                         std::to_string(cached) + ", setting " + std::to_string(setting));
    }
    ++finished;
  });
  auto client = connected_client(server, handler, "%m", GetParam());
  target = client.get();
  check_url_result_iface* out = nullptr;
  ASSERT_EQ(client->check_url(cached_url.c_str(), &out, false), rc::success);
  out->release();
  ASSERT_TRUE(wait_for([&] {
    check_url_result_iface* hit = nullptr;
    const int code = client->check_url_cached(cached_url.c_str(), &hit);
    if (hit != nullptr) hit->release();
    return code == rc::success;
  }));
  ASSERT_EQ(client->set_log_level(qvlog::levels::dbg3), rc::success);

  armed = true;
  const std::string url = "http://outer.example/";
  std::atomic<bool> outer_done{false};
  int outer_rc = -1;
  int outer_setting = -1;
  std::thread outer([&] {
    check_url_result_iface* result = nullptr;
    outer_rc = client->check_url(url.c_str(), &result, false);
    if (result != nullptr) result->release();
    public_settings_iface* settings = client->settings();
    outer_setting = settings->set_credentials("client-2", "linux test", client_platforms::pt_linux, false);
    settings->release();
    outer_done = true;
  });
  expect_finished(
      [&] {
        return outer_done.load() && handler.count("check url result for " + url) == 1 &&
               handler.count("setting new credentials: client-2") == 1 && started.load() == finished.load();
      },
      "calls from every statement");
  outer.join();
  armed = false;
  expect_finished([&] { return started.load() == finished.load(); }, "calls from every statement");
  client->reset_log_handler();
  EXPECT_EQ(outer_rc, rc::success);
  EXPECT_EQ(outer_setting, rc::success);
  {
    std::lock_guard lock(mutex);
    EXPECT_GE(statements.size(), 10u);
    EXPECT_EQ(failures, std::vector<std::string>()) << ::testing::PrintToString(handler.containing("failed"));
  }
  EXPECT_FALSE(handler.overlapped());
  client->stop();
  client.reset();
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(LogModes, HandlerCallsBack, ::testing::Values(qvlog::log_mode::sync, qvlog::log_mode::async),
                         [](const auto& info) { return info.param == qvlog::log_mode::sync ? "sync" : "async"; });

}  // namespace
