// One attempt at the WebSocket channel: resolve, connect, TLS handshake, upgrade with the
// bearer token, then read messages until the first failure, handing each to the owner. The
// owner creates a new session for every attempt; a session never reconnects. The name
// look-up runs on a thread of `lookups` that nobody waits for (name-lookup.h): close() and
// the session's end cancel it at once, whatever the name service does.
//
// Thread safety: run(), write() and close() may be called from any thread; they only post
// to the session's strand, on which every operation and both callbacks run (on a thread of
// the owner's pool). Writes made before the upgrade completes wait for it and then leave in
// order, one at a time. Always owned by a std::shared_ptr: pending operations keep it alive.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qvlog/sink.h"
#include "task-pool/task-pool.h"
#include "websocket_client/name-lookup.h"

namespace cloud::velkit {

// What one connection attempt needs.
struct connection_info {
  std::string host;
  std::uint16_t port = 0;
  std::string target;  // without its leading "/": "ver1/websocket"
  std::string auth_token;
  std::chrono::nanoseconds connect_timeout{0};
};

class websocket_session : public std::enable_shared_from_this<websocket_session> {
 public:
  using data_callback = std::function<void(std::string)>;
  // (fatal, text): fatal with "server status unauthorized" for an upgrade refused with 401;
  // not fatal, once, when an open channel ends without the owner's close (the peer closed
  // or the connection broke).
  using error_callback = std::function<void(bool, const std::string&)>;

  // `logger`, `pool` and `ssl_context` must outlive the session's last operation (the
  // owner closes the session, then stops and joins the pool before it lets them go). Starts
  // nothing.
  websocket_session(const qvlog::sublogger& logger, task_pool& pool, boost::asio::ssl::context& ssl_context,
                    std::shared_ptr<name_lookup> lookups, connection_info&& info, data_callback&& on_data,
                    error_callback&& on_error);
  ~websocket_session();
  websocket_session(const websocket_session&) = delete;
  websocket_session& operator=(const websocket_session&) = delete;

  void run();
  // Sends `message` as one text message once the channel is open; a session that has ended
  // or is closing logs the write as failed.
  void write(const std::string& message);
  // Close handshake with code 1000 when the channel is open; a session still connecting
  // stops where it is. Either way nothing more reaches the owner's callbacks. A name look-up
  // under way is cancelled before close() returns: its answer is never posted to the pool.
  void close();

 private:
  using tcp = boost::asio::ip::tcp;
  using stream_type = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

  void on_resolve(boost::beast::error_code ec, tcp::resolver::results_type results);
  void on_connect(boost::beast::error_code ec, const tcp::endpoint& endpoint);
  void on_ssl_handshake(boost::beast::error_code ec);
  void on_handshake(boost::beast::error_code ec);
  void do_read();
  void on_read(boost::beast::error_code ec, std::size_t bytes);
  void do_write();
  void on_write(boost::beast::error_code ec, std::size_t bytes);
  void on_close(boost::beast::error_code ec);
  void start_write(std::string message);
  void start_close();

  void cancel_lookup();
  void handle_error(const boost::beast::error_code& ec, std::string_view what);
  // The chain ended: queued writes are dropped and the strand runs nothing more of it.
  void end();
  // Drops the messages waiting to be written; the one being written stays until its write
  // completes.
  void drop_queued();

  const qvlog::sublogger& logger_;
  boost::asio::strand<boost::asio::thread_pool::executor_type> strand_;
  const std::shared_ptr<name_lookup> lookups_;
  std::mutex lookup_mutex_;
  std::shared_ptr<name_lookup::request> lookup_;  // guarded by lookup_mutex_
  stream_type ws_;
  boost::beast::flat_buffer buffer_;
  boost::beast::http::response<boost::beast::http::string_body> response_;
  data_callback data_callback_;
  error_callback error_callback_;
  std::string host_;         // as given: the name resolved and verified, the SNI
  std::string host_header_;  // host ":" port once connected: the upgrade's Host
  std::uint16_t port_;
  std::string target_;
  std::string auth_token_;
  std::chrono::nanoseconds connect_timeout_;

  // The members below are used on the strand only.
  enum class phase { connecting, open, ended };
  phase phase_ = phase::connecting;
  bool closing_ = false;  // the owner asked for the close
  bool writing_ = false;  // one write in flight at most
  // While writing_, the front is the message being written; it leaves only in on_write.
  std::deque<std::string> outbox_;
};

}  // namespace cloud::velkit
