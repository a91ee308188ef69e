/*
 * Blocking, deadline-bounded framed I/O on a socket or other descriptor. read_frame reads a
 * native-order 32-bit length and then that many body bytes through read_exact, and read_exact
 * waits on wait_readable before each read. One deadline covers a whole frame. frame_of builds the
 * same layout for writing, and write_all sends it with MSG_NOSIGNAL, falling back to write for
 * descriptors that are not sockets.
 */
#include "framed_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstring>

namespace testing_support {

namespace {

using clock = std::chrono::steady_clock;

// Waits for the descriptor to be readable; false when the deadline passed.
bool wait_readable(int fd, clock::time_point until) {
  for (;;) {
    // Remaining time is recomputed on each pass, so EINTR retries never extend the deadline. Less
    // than a millisecond left truncates to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<milliseconds>(until - clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    // POLLHUP and POLLERR also make poll return a positive count, so the read that follows reports
    // the end or the error.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) throw boost::system::system_error(errno, boost::system::system_category(), "poll");
  }
}

// Reads exactly `size` bytes; returns how many arrived before the end of the stream.
std::size_t read_exact(int fd, char* data, std::size_t size, clock::time_point until) {
  std::size_t done = 0;
  while (done < size) {
    if (!wait_readable(fd, until)) throw timeout_error("no frame from the daemon before the deadline");
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || errno == ECONNRESET) {
      return done;
    } else if (errno != EINTR && errno != EAGAIN) {
      throw boost::system::system_error(errno, boost::system::system_category(), "read");
    }
  }
  return done;
}

}  // namespace

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno == ENOTSOCK) {
      const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w < 0 && errno != EINTR) throw boost::system::system_error(errno, boost::system::system_category(), "write");
      if (w > 0) done += static_cast<std::size_t>(w);
    } else if (errno != EINTR) {
      throw boost::system::system_error(errno, boost::system::system_category(), "send");
    }
  }
}

// `length` need not match the body: frame_of(10, "abc") announces 10 bytes and sends 3, so tests
// can send truncated frames.
std::string frame_of(std::uint32_t length, const std::string& body) {
  std::string out(sizeof length, '\0');
  std::memcpy(out.data(), &length, sizeof length);
  return out + body;
}

std::string frame_of(const google::protobuf::Message& message) {
  const std::string body = message.SerializePartialAsString();
  return frame_of(static_cast<std::uint32_t>(body.size()), body);
}

std::optional<std::string> read_frame(int fd, milliseconds deadline) {
  const auto until = clock::now() + deadline;
  std::uint32_t length = 0;
  const std::size_t got = read_exact(fd, reinterpret_cast<char*>(&length), sizeof length, until);
  // No header bytes at all means a clean end between frames.
  if (got == 0) return std::nullopt;
  if (got < sizeof length) throw std::runtime_error("the stream ended inside a frame header");
  // A zero length gives an empty body; read_exact then returns 0 at once without waiting.
  std::string body(length, '\0');
  if (read_exact(fd, body.data(), length, until) < length) throw std::runtime_error("the stream ended inside a frame");
  return body;
}

bool wait_for_eof(int fd, milliseconds deadline) {
  const auto until = clock::now() + deadline;
  char sink[4096];
  for (;;) {
    if (!wait_readable(fd, until)) return false;
    const ssize_t n = ::read(fd, sink, sizeof sink);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    // Any other read error also counts as the peer being gone.
    if (n < 0 && errno != EINTR && errno != EAGAIN) return true;
  }
}

}  // namespace testing_support
