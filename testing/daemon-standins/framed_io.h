// Blocking framed I/O for the daemon's stand-in peers: each frame is a 4-byte length in host
// byte order followed by one protobuf message, as the daemon's links speak. Every wait has a
// deadline; nothing raises SIGPIPE.
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace testing_support {

using std::chrono::milliseconds;
// Generous: daemons under the sanitizers start slowly on a busy machine, and only a failing
// test ever waits this long.
inline constexpr milliseconds default_deadline{60000};

// A wait that passed its deadline.
struct timeout_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Writes all bytes; throws boost::system::system_error on failure (EPIPE included).
void write_all(int fd, const std::string& bytes);
// The frame of a message: its length, then its bytes (partially serialised on purpose, so
// that tests can send messages that lack required fields).
std::string frame_of(const google::protobuf::Message& message);
// The frame header announcing `length` bytes, and that many body bytes.
std::string frame_of(std::uint32_t length, const std::string& body);
// One frame's body, or nothing at the end of the stream (a reset counts as an end). Throws
// timeout_error when the deadline passes, std::runtime_error on a truncated frame.
std::optional<std::string> read_frame(int fd, milliseconds deadline = default_deadline);
// Waits until the peer has closed the connection, discarding what arrives meanwhile.
// Returns false when the deadline passes first.
bool wait_for_eof(int fd, milliseconds deadline = default_deadline);

}  // namespace testing_support
