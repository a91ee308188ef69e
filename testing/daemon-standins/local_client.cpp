/*
 * Connects local_client_t to a Unix stream socket and exchanges framed messages over it: send
 * frames a cl::ClientMessage with frame_of, send_raw writes bytes unchanged, and receive parses
 * one frame from read_frame as a cl::ServerMessage. fd_ is the only state; it is -1 once closed or
 * after a failed connect. url_request and file_request build request messages and need no
 * connection.
 */
#include "local_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstring>
#include <utility>

namespace testing_support {

local_client_t::local_client_t(const std::string& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path of sizeof sun_path bytes or longer is refused with ENAMETOOLONG before any socket
  // exists. Shorter paths fit, with at least one zero byte left over from the value-initialised
  // address.
  if (socket_path.size() >= sizeof address.sun_path) {
    throw boost::system::system_error(ENAMETOOLONG, boost::system::system_category(), "connect");
  }
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw boost::system::system_error(errno, boost::system::system_category(), "socket");
  // The length covers only the path bytes, with no terminating zero, so the address is exactly the
  // given path.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size());
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // errno is saved first because the ::close below may overwrite it.
    const int error = errno;
    ::close(std::exchange(fd_, -1));
    throw boost::system::system_error(error, boost::system::system_category(), "connect");
  }
}

local_client_t::~local_client_t() {
  close();
}

void local_client_t::close() {
  // Setting fd_ to -1 makes a second close(), or the destructor after close(), do nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void local_client_t::send(const cl::ClientMessage& message) {
  write_all(fd_, frame_of(message));
}

void local_client_t::send_raw(const std::string& bytes) {
  write_all(fd_, bytes);
}

std::optional<cl::ServerMessage> local_client_t::receive(milliseconds deadline) {
  auto body = read_frame(fd_, deadline);
  // read_frame returns no body when the daemon closed the connection; that becomes nullopt rather
  // than an error.
  if (!body) return std::nullopt;
  cl::ServerMessage message;
  // A frame that arrives but does not parse is an error, unlike a closed connection.
  if (!message.ParseFromString(*body)) throw std::runtime_error("the daemon sent an answer that does not parse");
  return message;
}

bool local_client_t::wait_closed(milliseconds deadline) {
  return wait_for_eof(fd_, deadline);
}

cl::ClientMessage local_client_t::url_request(std::uint32_t serial, const std::string& url,
                                              const std::vector<std::string>& addresses) {
  cl::ClientMessage message;
  message.set_tag(cl::ClientMessage::CHECK_URL_REQUEST);
  message.set_serial(serial);
  message.mutable_url()->set_url(url);
  for (const auto& address : addresses)
    message.mutable_url()->add_address(address);
  return message;
}

cl::ClientMessage local_client_t::file_request(std::uint32_t serial, const std::string& sha1, const std::string& path,
                                               std::uint32_t size) {
  cl::ClientMessage message;
  message.set_tag(cl::ClientMessage::CHECK_FILE_REQUEST);
  message.set_serial(serial);
  auto* file = message.mutable_file();
  file->set_sha1(sha1);
  file->set_path(path);
  file->set_size(size);
  return message;
}

}  // namespace testing_support
