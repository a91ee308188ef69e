// The local client server: owns the listening Unix socket at the configured path and turns
// every accepted connection into a client_tie_t. Construction replaces a socket left at the
// path (anything else there is refused), binds and opens the file to every local user (mode
// 0666); start listens (backlog 128) and accepts; stop closes the listening socket;
// destruction removes the socket file when it is still the one this server bound (same device
// and inode), never a successor's socket at the same file. An accept that fails for want of resources
// (descriptors, buffers, memory) or because the peer gave up is logged and retried after a
// short delay. Once stopped, the server accepts nothing more and nothing of it fails: a
// connection whose accept had completed before the stop is still served. Event-loop thread
// only; owned by a shared pointer (the accept loop holds one).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>

#include <chrono>
#include <memory>

#include "bridge_iface.h"
#include "cf_ipc_link.h"
#include "client_tie.h"

namespace nd {

class client_acceptor_t : public std::enable_shared_from_this<client_acceptor_t> {
 public:
  // Throws: system errors "open" and ENAMETOOLONG (a path longer than 107 bytes),
  // boost::filesystem::filesystem_error "bind" and "chmod", and EEXIST when something other
  // than a socket is at the path.
  client_acceptor_t(boost::asio::io_context& io, const boost::filesystem::path& path);
  ~client_acceptor_t();
  client_acceptor_t(const client_acceptor_t&) = delete;
  client_acceptor_t& operator=(const client_acceptor_t&) = delete;

  // Listens and accepts; every connection gets the bridge. Throws a system error "listen".
  void start(std::shared_ptr<bridge_iface> bridge);
  void stop();

  const boost::filesystem::path& path() const { return path_; }
  // For tests: the bound of a connection's pending answers, the pause before an accept is
  // retried after a resource failure.
  void set_max_pending_answers(std::size_t bound) { max_pending_answers_ = bound; }
  void set_accept_retry_delay(std::chrono::milliseconds delay) { retry_delay_ = delay; }

 private:
  void do_accept();
  void on_accept(const boost::system::error_code& error, std::shared_ptr<cf_local_socket_t> socket);
  void retry_accept(const boost::system::error_code& error);
  std::string quoted_path() const;

  boost::filesystem::path path_;
  // The socket file this server bound, held open without access (-1: none).
  int bound_file_ = -1;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::shared_ptr<bridge_iface> bridge_;
  boost::asio::steady_timer retry_timer_;
  std::chrono::milliseconds retry_delay_{100};
  bool retrying_ = false;  // an accept failed for want of resources and has not succeeded since
  bool stopped_ = false;
  std::size_t max_pending_answers_ = client_tie_t::default_max_pending_answers;
};

}  // namespace nd
