// Internal to the cloud double: the shared core that every connection sees and the three
// session kinds (HTTP/2, HTTP/1.1, WebSocket). Each session lives on its own strand and
// keeps itself alive with shared_from_this while an operation of it is pending.
#pragma once

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "cloud-double/recorder.h"
#include "cloud-double/service.h"
#include "cloud-double/tls.h"

namespace cloud_double {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using tls_stream = beast::ssl_stream<beast::tcp_stream>;

class ws_session;

struct server_core {
  // Declared before the I/O context, so they outlive it: the sessions that its pending
  // handlers still hold when it is destroyed use them.
  service svc;
  recorder rec;
  unsigned max_concurrent_streams = 256;
  std::atomic<std::uint64_t> next_connection_id{1};
  std::atomic<unsigned> goaway_after{0};  // rotation_options, read at each HTTP/2 request
  std::atomic<unsigned> close_after{0};

  void add_websocket(const std::shared_ptr<ws_session>& session);
  std::vector<std::shared_ptr<ws_session>> websockets();

  // Every connection's socket, held through its session (an aliasing pointer), so stopping
  // can close the connections that a stalled stream or handshake would keep open.
  void track(std::shared_ptr<tcp::socket> socket);
  // Only once the threads are joined: closes every tracked socket still open.
  void close_connections();

 private:
  std::mutex ws_mutex_;  // guards ws_sessions_
  std::vector<std::weak_ptr<ws_session>> ws_sessions_;
  std::mutex connections_mutex_;  // guards connections_
  std::vector<std::weak_ptr<tcp::socket>> connections_;

 public:
  net::io_context io;
  // Keeps the threads running while no listener has an accept pending (all refusing).
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
};

// Runs the TLS handshake of an accepted connection, records it, then hands the stream to
// the session that its ALPN result asks for.
class tls_connection : public std::enable_shared_from_this<tls_connection> {
 public:
  tls_connection(server_core& core, std::size_t endpoint, tcp::socket&& socket, net::ssl::context& ctx);
  void run();

 private:
  void on_handshake(beast::error_code ec);

  server_core& core_;
  tls_stream stream_;
  hello_capture capture_;
  connection_facts facts_;
};

class h2_session : public std::enable_shared_from_this<h2_session> {
 public:
  h2_session(server_core& core, tls_stream&& stream, connection_facts facts);
  ~h2_session();
  void start();

 private:
  struct stream_state {
    request req;
    std::chrono::system_clock::time_point arrival;
    std::string response_body;
    std::size_t offset = 0;
    std::unique_ptr<net::steady_timer> timer;
    bool too_large = false;
  };

  void do_read();
  void on_read(beast::error_code ec, std::size_t n);
  void flush();
  void on_write(beast::error_code ec, std::size_t n);
  void close();
  // close_after: ends the connection once its last answer is written, without a GOAWAY.
  void end_after_answers();
  void dispatch(std::int32_t stream_id);
  void answer(std::int32_t stream_id, reply r);  // now, or after the reply's delay
  // Answers, resets or closes as the reply says (after its delay).
  void carry_out(std::int32_t stream_id, const reply& r);
  void submit(std::int32_t stream_id, const reply& r);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
  static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* data_flags,
                           nghttp2_data_source* source, void* user);

  server_core& core_;
  tls_stream stream_;
  connection_facts facts_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, stream_state> streams_;
  std::array<char, 16384> read_buf_{};
  std::string write_buf_;
  bool writing_ = false;
  bool closed_ = false;
  unsigned requests_ = 0;        // dispatched on this connection
  std::int32_t drop_after_ = 0;  // the stream whose answer ends the connection (close_after)
  bool drop_ = false;            // that answer is in the write buffer: close once it is written
  bool draining_ = false;        // closed for sending after that answer: reading until the client closes
};

class http1_session : public std::enable_shared_from_this<http1_session> {
 public:
  http1_session(server_core& core, tls_stream&& stream, connection_facts facts);
  void start();

 private:
  void do_read();
  void on_read(beast::error_code ec, std::size_t n);
  void upgrade(beast::http::request<beast::http::string_body>&& req, const request& plain);
  void answer(reply r, bool keep_alive, unsigned version);  // now, or after the reply's delay
  void respond(const reply& r, bool keep_alive, unsigned version);
  void on_write(bool keep_alive, beast::error_code ec, std::size_t n);
  void close(bool reset);
  void wait_for_peer_close();

  server_core& core_;
  tls_stream stream_;
  connection_facts facts_;
  beast::flat_buffer buffer_;
  std::array<char, 4096> discard_{};
  std::optional<beast::http::request_parser<beast::http::string_body>> parser_;
  std::shared_ptr<beast::http::response<beast::http::string_body>> response_;
  net::steady_timer delay_timer_;
};

class ws_session : public std::enable_shared_from_this<ws_session> {
 public:
  ws_session(server_core& core, tls_stream&& stream, connection_facts facts);
  void accept(beast::http::request<beast::http::string_body>&& req);

  // Thread-safe: each posts to the session's strand.
  void send(std::string text);
  void close_normal();
  void reset();
  void go_silent();
  bool open() const { return open_; }

 private:
  void on_accept(beast::error_code ec);
  void do_read();
  void on_read(beast::error_code ec, std::size_t n);
  void answer(const std::string& text);
  void queue(std::string text);
  void do_write();
  void on_write(beast::error_code ec, std::size_t n);
  void do_close();

  server_core& core_;
  beast::websocket::stream<tls_stream> ws_;
  connection_facts facts_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool silent_ = false;
  bool close_after_write_ = false;
  std::atomic<bool> open_{false};
};

}  // namespace cloud_double
