// A stand-in for the suite's local clients: one connection to the daemon's client socket
// that sends cl::ClientMessage frames and reads cl::ServerMessage frames, with blocking calls
// that all have deadlines. One thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framed_io.h"
#include "nimbusd_client_ipc.pb.h"

namespace testing_support {

class local_client_t {
 public:
  // Connects; throws boost::system::system_error "connect" when nobody listens.
  explicit local_client_t(const std::string& socket_path);
  ~local_client_t();
  local_client_t(const local_client_t&) = delete;
  local_client_t& operator=(const local_client_t&) = delete;

  int fd() const { return fd_; }

  void send(const cl::ClientMessage& message);
  void send_raw(const std::string& bytes);
  // The next answer, or nothing when the daemon closed the connection. Throws timeout_error,
  // or std::runtime_error for a frame that does not parse.
  std::optional<cl::ServerMessage> receive(milliseconds deadline = default_deadline);
  // Whether the daemon closes the connection before the deadline (answers are discarded).
  bool wait_closed(milliseconds deadline = default_deadline);
  void close();

  static cl::ClientMessage url_request(std::uint32_t serial, const std::string& url,
                                       const std::vector<std::string>& addresses = {});
  static cl::ClientMessage file_request(std::uint32_t serial, const std::string& sha1, const std::string& path,
                                        std::uint32_t size);

 private:
  int fd_ = -1;
};

}  // namespace testing_support
