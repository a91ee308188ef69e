// A framed protobuf message link over a stream socket: each frame is a 4-byte length in host
// byte order, then one message. Received bodies (1 byte to 64 MiB) go to the subclass
// unparsed; outgoing messages are serialised straight into a pending buffer, written at
// once when the socket takes them, and every message queued while a write waits for a slow
// peer leaves together in the next write. The read buffer keeps up to 64 KiB of storage for
// reuse, each write buffer up to 4 KiB, and they give back more once drained (a large frame
// read, a burst written). A subclass may pause reading after the frame in hand and resume it
// later (back-pressure).
// Everything runs on the thread that drives the socket's I/O context; nothing is locked.
// Closing the socket (the subclass's job) silently ends all activity; after a read or write
// error that direction starts nothing further.
#pragma once

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "cf_buffer.h"
#include "cf_error.h"

template <typename Socket>
struct basic_socket_traits {
  static bool is_open(const Socket& socket) { return socket.is_open(); }
};

template <typename Socket, typename Traits = basic_socket_traits<Socket>>
class cf_basic_ipc_link_t {
 public:
  using socket_type = Socket;
  static constexpr std::uint64_t default_max_message_size = 64ull * 1024 * 1024;

  virtual ~cf_basic_ipc_link_t() {
    if (pending_secure_) pending_.wipe();
    if (in_flight_secure_) in_flight_.wipe();
  }
  cf_basic_ipc_link_t(const cf_basic_ipc_link_t&) = delete;
  cf_basic_ipc_link_t& operator=(const cf_basic_ipc_link_t&) = delete;

  bool is_open() const { return socket_ && Traits::is_open(*socket_); }

 protected:
  cf_basic_ipc_link_t() = default;

  // The body of one received frame.
  virtual void message_received(google::protobuf::io::ZeroCopyInputStream* body) = 0;
  // An I/O failure (end of stream included) or a frame of a bad size.
  virtual void on_error(const boost::system::error_code& error) = 0;
  virtual std::shared_ptr<cf_basic_ipc_link_t> shared_self() = 0;
  virtual void on_send_begin() {}
  virtual void on_send_end() {}
  virtual void on_send_idle() {}

  void set_socket(std::shared_ptr<Socket> socket) { socket_ = std::move(socket); }
  const std::shared_ptr<Socket>& socket() const { return socket_; }

  // Reads no further frame after the one being handled, until resume_reading.
  void pause_reading() { read_paused_ = true; }
  // Reads on when reading was paused; a read stopped by the pause starts again.
  void resume_reading() {
    read_paused_ = false;
    if (!read_stopped_) return;
    read_stopped_ = false;
    if (is_open()) async_read_header();
  }
  bool reading_paused() const { return read_paused_; }

  void async_read_header() {
    read_.resize(sizeof(std::uint32_t), cf_buffer_t::discard);
    boost::asio::async_read(
        *socket_, boost::asio::buffer(read_.data(), sizeof(std::uint32_t)),
        [self = shared_self()](const boost::system::error_code& error, std::size_t) { self->on_header_read(error); });
  }

  // Queues one message; throws boost::system::system_error (EC_BAD_MESSAGE_SIZE,
  // "async_send_message") and queues nothing when it exceeds the maximum size.
  void async_send_message(const google::protobuf::Message& message) {
    const std::size_t size = message.ByteSizeLong();
    if (size > max_message_size_) {
      throw boost::system::system_error(cf_make_error_code(qv::EC_BAD_MESSAGE_SIZE), "async_send_message");
    }
    const auto length = static_cast<std::uint32_t>(size);
    const std::uint64_t at = pending_.size();
    pending_.resize(at + sizeof length + size, pending_secure_ ? cf_buffer_t::keep_secure : cf_buffer_t::keep);
    std::memcpy(pending_.data() + at, &length, sizeof length);
    message.SerializeWithCachedSizesToArray(pending_.data() + at + sizeof length);
    flush();
  }

  // Starts the next write unless one is in progress (or a write failed: its bytes stay).
  // The write is tried at once without blocking: when the socket takes every byte, the
  // write has completed (on_send_end, then the next flush) before flush returns, with no
  // round through the event loop. What the socket does not take now (the peer is slow),
  // and any failure, goes to an asynchronous write, whose completion reports it as before;
  // messages queued meanwhile leave together after it.
  void flush() {
    if (!in_flight_.empty()) return;
    if (pending_.empty()) {
      on_send_idle();
      return;
    }
    in_flight_.swap(pending_);
    in_flight_secure_ = pending_secure_;
    pending_.resize(0, cf_buffer_t::discard);
    pending_secure_ = false;
    on_send_begin();
    const std::size_t written = write_now();
    if (written == in_flight_.size()) {
      write_completed();
      return;
    }
    boost::asio::async_write(
        *socket_, boost::asio::buffer(in_flight_.data() + written, in_flight_.size() - written),
        [self = shared_self()](const boost::system::error_code& error, std::size_t) { self->on_message_sent(error); });
  }

  void on_io_error(const boost::system::error_code& error) {
    // The completion of an operation cancelled because its socket was closed.
    if (error == boost::asio::error::operation_aborted) return;
    on_error(error);
  }

  std::uint64_t max_message_size_ = default_max_message_size;
  // The step by which a frame body's buffer grows before its bytes have arrived.
  static constexpr std::uint64_t read_step = 64 * 1024;
  // The storage a drained write buffer keeps for the next answers; a burst's storage beyond
  // it is given back, so that an idle connection holds little whatever it once sent.
  static constexpr std::uint64_t write_keep = 4 * 1024;

  // For tests: the read buffer's allocation, and the two write buffers'.
  std::uint64_t read_capacity() const { return read_.capacity(); }
  std::uint64_t write_capacity() const { return pending_.capacity() + in_flight_.capacity(); }

 private:
  void on_header_read(const boost::system::error_code& error) {
    if (!is_open()) return;
    if (error) {
      on_io_error(error);
      return;
    }
    std::uint32_t length = 0;
    std::memcpy(&length, read_.data(), sizeof length);
    if (length == 0 || length > max_message_size_) {
      on_io_error(cf_make_error_code(qv::EC_BAD_MESSAGE_SIZE));
      return;
    }
    body_length_ = length;
    read_.resize(0, cf_buffer_t::discard);
    async_read_body();
  }

  // Reads the body in steps whose buffer grows only as bytes arrive (at most doubling what
  // has come, at least by read_step): a peer that announces a large frame and sends little
  // commits little memory. The buffer keeps its storage for the next frames when they are
  // small, gives it back after a frame above read_step, and never grows beyond the largest
  // frame a peer may send.
  void async_read_body() {
    const std::uint64_t have = read_.size();
    const std::uint64_t want = std::min<std::uint64_t>(body_length_, std::max<std::uint64_t>(2 * have, read_step));
    read_.resize(want, cf_buffer_t::keep, max_message_size_);
    boost::asio::async_read(
        *socket_, boost::asio::buffer(read_.data() + have, want - have),
        [self = shared_self()](const boost::system::error_code& error, std::size_t) { self->on_body_read(error); });
  }

  void on_body_read(const boost::system::error_code& error) {
    if (!is_open()) return;
    if (error) {
      on_io_error(error);
      return;
    }
    if (read_.size() < body_length_) {
      async_read_body();
      return;
    }
    {
      google::protobuf::io::ArrayInputStream body(read_.data(), static_cast<int>(read_.size()));
      message_received(&body);
    }
    if (read_.size() > read_step) {
      read_.release();
    } else {
      read_.resize(0, cf_buffer_t::discard);
    }
    if (!is_open()) return;
    if (read_paused_) {
      read_stopped_ = true;
      return;
    }
    async_read_header();
  }

  // Writes what the socket takes of the in-flight bytes without blocking; 0 when it takes
  // nothing or fails (the asynchronous write then meets the failure and reports it).
  std::size_t write_now() {
    if (!is_open()) return 0;
    boost::system::error_code error;
    if (!socket_->non_blocking()) socket_->non_blocking(true, error);
    if (error) return 0;
    const std::size_t written = socket_->write_some(boost::asio::buffer(in_flight_.data(), in_flight_.size()), error);
    return error ? 0 : written;
  }

  void on_message_sent(const boost::system::error_code& error) {
    if (!is_open()) return;
    if (error) {
      on_io_error(error);
      return;
    }
    write_completed();
  }

  // The written buffer keeps its storage for the next writes when it is small and gives it
  // back after a burst above write_keep; as the pending buffer takes over the written one's
  // storage on the next flush, neither keeps a burst's storage once both have drained.
  void write_completed() {
    if (in_flight_secure_) {
      in_flight_.wipe();
      in_flight_secure_ = false;
    }
    if (in_flight_.capacity() > write_keep) {
      in_flight_.release();
    } else {
      in_flight_.resize(0, cf_buffer_t::discard);
    }
    on_send_end();
    flush();
  }

  std::shared_ptr<Socket> socket_;
  std::uint32_t body_length_ = 0;  // of the frame being read
  cf_buffer_t read_;
  cf_buffer_t pending_;
  cf_buffer_t in_flight_;
  bool pending_secure_ = false;
  bool in_flight_secure_ = false;
  bool read_paused_ = false;
  bool read_stopped_ = false;  // by the pause, after a frame was handled
};

// The link of this system: a Unix-domain stream socket.
using cf_local_socket_t =
    boost::asio::basic_stream_socket<boost::asio::local::stream_protocol, boost::asio::any_io_executor>;
using cf_local_ipc_link_t = cf_basic_ipc_link_t<cf_local_socket_t>;
