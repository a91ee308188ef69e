#include "client_acceptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>

#include "cf_error.h"
#include "cf_log.h"

namespace nd {

namespace {

std::string quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '&') out += '&';
    out += c;
  }
  return out + "\"";
}

// Removes a socket file; anything else at the path stays. Returns errno for a path that
// holds something other than a socket, 0 otherwise.
int unlink_socket(const boost::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  if (!S_ISSOCK(info.st_mode)) return EEXIST;
  ::unlink(path.c_str());
  return 0;
}

// Failures of an accept that a busy or starved process meets and that pass.
bool transient_accept_failure(const boost::system::error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

}  // namespace

client_acceptor_t::client_acceptor_t(boost::asio::io_context& io, const boost::filesystem::path& path)
    : path_(path), acceptor_(io), retry_timer_(io) {
  // Only a socket left by an earlier run is replaced: a file, a directory or a link that
  // happens to be at the configured path is never removed.
  if (const int error = unlink_socket(path_)) {
    throw boost::filesystem::filesystem_error("Not a socket, not replaced", path_,
                                              boost::system::error_code(error, boost::system::system_category()));
  }
  boost::system::error_code error;
  acceptor_.open(boost::asio::local::stream_protocol(), error);
  if (error) throw boost::system::system_error(error, "open");
  if (path_.native().size() > sizeof(sockaddr_un::sun_path) - 1) {
    throw boost::system::system_error(ENAMETOOLONG, boost::system::system_category());
  }
  acceptor_.bind(boost::asio::local::stream_protocol::endpoint(path_.native()), error);
  if (error) throw boost::filesystem::filesystem_error("bind", path_, error);
  if (::chmod(path_.c_str(), 0666) != 0) {
    throw boost::filesystem::filesystem_error("chmod", path_,
                                              boost::system::error_code(errno, boost::system::system_category()));
  }
  // The bound file is held open (O_PATH) for the server's life: its inode number cannot be
  // taken by a successor's socket while it is held, so device and inode identify it.
  bound_file_ = ::open(path_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

client_acceptor_t::~client_acceptor_t() {
  // Only the socket this server bound: a successor may have bound its own at the same file
  // (another spelling of the path) after this one was stopped.
  if (bound_file_ >= 0) {
    struct stat bound {};
    struct stat info {};
    if (::fstat(bound_file_, &bound) == 0 && ::lstat(path_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
        info.st_dev == bound.st_dev && info.st_ino == bound.st_ino) {
      ::unlink(path_.c_str());
    }
    ::close(bound_file_);
  }
  CF_LOG(cf_log_debug) << "Server on " << quoted_path() << " destroyed";
}

std::string client_acceptor_t::quoted_path() const {
  return quote(path_.native());
}

void client_acceptor_t::start(std::shared_ptr<bridge_iface> bridge) {
  bridge_ = std::move(bridge);
  boost::system::error_code error;
  acceptor_.listen(128, error);
  if (error) throw boost::system::system_error(error, "listen");
  do_accept();
  CF_LOG(cf_log_info) << "Server on " << quoted_path() << " started";
}

void client_acceptor_t::stop() {
  if (stopped_) return;
  stopped_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  retry_timer_.cancel();
  CF_LOG(cf_log_info) << "Server on " << quoted_path() << " stopped";
}

// The one place the accept loop re-arms: never once stopped. An accept that completed before
// the stop (a new configuration that moves the socket was read first) still serves its
// connection, and the loop ends there.
void client_acceptor_t::do_accept() {
  if (stopped_) return;
  auto self = shared_from_this();
  auto socket = std::make_shared<cf_local_socket_t>(acceptor_.get_executor());
  acceptor_.async_accept(*socket,
                         [self, socket](const boost::system::error_code& error) { self->on_accept(error, socket); });
}

void client_acceptor_t::on_accept(const boost::system::error_code& error, std::shared_ptr<cf_local_socket_t> socket) {
  if (!error) {
    if (retrying_) {
      retrying_ = false;
      CF_LOG(cf_log_info) << "Server on " << quoted_path() << " accepts again";
    }
    client_tie_t::create(std::move(socket), bridge_, max_pending_answers_);
    do_accept();
    return;
  }
  // A failure after the stop is the closed socket's (or the stop's cancel): not the daemon's.
  if (stopped_) return;
  if (error == boost::asio::error::invalid_argument) {
    do_accept();
    return;
  }
  if (transient_accept_failure(error)) {
    retry_accept(error);
    return;
  }
  throw boost::system::system_error(error, "Server: accept");
}

// A starved process (no descriptor, buffer or memory left) or a peer that gave up before its
// connection was taken must not end the daemon: the accept is tried again a little later,
// and the first failure of a run is logged as a Warning.
void client_acceptor_t::retry_accept(const boost::system::error_code& error) {
  if (!retrying_) {
    CF_LOG(cf_log_warning) << "Server on " << quoted_path() << ": accept: " << error.message() << ", will retry";
    retrying_ = true;
  } else {
    CF_LOG(cf_log_debug) << "Server on " << quoted_path() << ": accept: " << error.message() << ", will retry";
  }
  retry_timer_.expires_after(retry_delay_);
  retry_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& wait_error) {
    if (!wait_error) self->do_accept();
  });
}

}  // namespace nd
