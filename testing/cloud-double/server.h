// The cloud double: a local stand-in for the cloud reputation service. Each endpoint is a
// TLS listener on 127.0.0.1 whose ALPN picks HTTP/2 (libnghttp2) or HTTP/1.1 (Beast, with
// the WebSocket upgrade); the behaviour (`service`) is scriptable and everything seen is
// kept by the `recorder`. All members are thread-safe; destruction stops and joins.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud-double/recorder.h"
#include "cloud-double/service.h"
#include "cloud-double/tls.h"

namespace testing_support::pki {
struct test_pki;
}

namespace cloud_double {

enum class endpoint_mode {
  serve,
  refuse,     // no listener: connects fail with "connection refused"
  stall,      // accept, then never start the TLS handshake
  wrong_san,  // serve with the certificate whose name is not localhost
};

struct endpoint_options {
  std::uint16_t port = 0;
  tls_options tls;
  endpoint_mode mode = endpoint_mode::serve;
};

// How HTTP/2 connections end after a number of requests, as servers that rotate their
// connections do (0: never). goaway_after N: the Nth request of a connection is answered
// together with a GOAWAY naming the last stream taken; streams above it are never processed
// and the connection ends once the streams below it are answered. close_after N: the Nth
// request is answered and, once that answer is written, the connection ends without a
// GOAWAY (the double sends nothing more, its answers reach the client, and what the client
// still sends goes unread until it closes); the requests after the Nth are never answered
// and whatever else is in flight on it is lost: a connection answers at most N requests.
struct rotation_options {
  unsigned goaway_after = 0;
  unsigned close_after = 0;
};

struct server_options {
  tls_material tls;
  std::vector<endpoint_options> endpoints{1};
  unsigned threads = 2;
  unsigned max_concurrent_streams = 256;
};

// The server side of the test PKI: its CA for client certificates, the server and the
// wrong-name certificates.
tls_material material_from(const testing_support::pki::test_pki& pki);

struct server_core;

class server {
 public:
  explicit server(server_options options);
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Closes the listeners and every connection and joins the threads; idempotent.
  void stop();

  std::size_t endpoint_count() const;
  std::uint16_t port(std::size_t endpoint = 0) const;
  // "https://localhost:PORT", the form the library's endpoint list takes.
  std::string url(std::size_t endpoint = 0) const;
  std::vector<std::string> urls() const;

  // Takes effect before it returns: after set_endpoint_mode(i, refuse) connects fail.
  void set_endpoint_mode(std::size_t endpoint, endpoint_mode mode);
  // Connections a stalling endpoint has taken so far (TCP accepted, no TLS handshake ever).
  std::size_t stalled_connections(std::size_t endpoint = 0) const;
  void set_required_fingerprint(std::size_t endpoint, std::optional<std::string> fingerprint);
  // Applies to the requests that arrive after it, on new and open connections alike.
  void set_rotation(rotation_options rotation);
  rotation_options rotation() const;

  service& behaviour();
  recorder& recording();

  // WebSocket sessions: the open ones, and what every open session is told to do.
  std::size_t websocket_count() const;
  void ws_send_event(int type, const std::string& data);
  void ws_push_settings(const std::string& flatbuffer);  // type 0, the data in Base64
  void ws_push_settings(const cloud::settings::RemoteSettingsT& tables);
  void ws_send_raw(const std::string& text);
  void ws_close();      // a normal close handshake
  void ws_reset();      // drop the TCP connection without a close
  void ws_go_silent();  // answer nothing more, keep the socket

 private:
  class endpoint;

  std::unique_ptr<server_core> core_;
  std::vector<std::unique_ptr<endpoint>> endpoints_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
};

// Standard Base64 (RFC 4648, "=" padding, no line breaks).
std::string base64(const std::string& bytes);

}  // namespace cloud_double
