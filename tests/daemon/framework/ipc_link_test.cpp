// The framed message link over socketpairs: frame sizes at and around the limits, batching
// of messages queued during a write, end of stream, closing, and write errors.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "application.pb.h"
#include "cf_ipc_link.h"
#include "error.pb.h"

namespace {

using socket_t = cf_local_socket_t;

class test_link_t : public cf_local_ipc_link_t, public std::enable_shared_from_this<test_link_t> {
 public:
  static std::shared_ptr<test_link_t> create(std::shared_ptr<socket_t> socket) {
    auto link = std::make_shared<test_link_t>();
    link->set_socket(std::move(socket));
    link->async_read_header();
    return link;
  }

  using cf_local_ipc_link_t::async_send_message;
  using cf_local_ipc_link_t::flush;
  using cf_local_ipc_link_t::read_capacity;
  using cf_local_ipc_link_t::write_capacity;
  using cf_local_ipc_link_t::write_keep;

  void close() { socket()->close(); }

  std::vector<std::string> bodies;
  std::vector<boost::system::error_code> errors;
  int begins = 0;
  int ends = 0;
  int idles = 0;

 protected:
  void message_received(google::protobuf::io::ZeroCopyInputStream* body) override {
    std::string bytes;
    const void* data = nullptr;
    int size = 0;
    while (body->Next(&data, &size))
      bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(size));
    bodies.push_back(std::move(bytes));
  }
  void on_error(const boost::system::error_code& error) override { errors.push_back(error); }
  std::shared_ptr<cf_local_ipc_link_t> shared_self() override { return shared_from_this(); }
  void on_send_begin() override { ++begins; }
  void on_send_end() override { ++ends; }
  void on_send_idle() override { ++idles; }
};

std::string frame(std::uint32_t length, const std::string& body) {
  std::string out(sizeof length, '\0');
  std::memcpy(out.data(), &length, sizeof length);
  return out + body;
}

class IpcLink : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ours = std::make_shared<socket_t>(io_);
    boost::asio::local::connect_pair(*ours, peer_);
    link_ = test_link_t::create(ours);
  }
  void TearDown() override {
    if (link_->is_open()) link_->close();
    io_.run();
  }
  // A new link over a new socket pair, the old one closed; a send buffer of 0 is the system's
  // default.
  void reset_link(int send_buffer) {
    TearDown();
    io_.restart();
    peer_ = socket_t(io_);
    auto ours = std::make_shared<socket_t>(io_);
    boost::asio::local::connect_pair(*ours, peer_);
    if (send_buffer != 0) ours->set_option(boost::asio::socket_base::send_buffer_size(send_buffer));
    link_ = test_link_t::create(ours);
  }
  void send_raw(const std::string& bytes) { boost::asio::write(peer_, boost::asio::buffer(bytes)); }
  std::string read_raw(std::size_t size) {
    std::string out(size, '\0');
    boost::asio::read(peer_, boost::asio::buffer(out));
    return out;
  }
  void run() {
    io_.restart();
    io_.poll();
  }

  boost::asio::io_context io_;
  socket_t peer_{io_};
  std::shared_ptr<test_link_t> link_;
};

// A 48 MiB frame, then one of the limit: both are read, and the read buffer, which keeps
// its storage, never holds more than the limit (growing by half would take 72 MiB).
TEST_F(IpcLink, FrameSizesAtTheLimits) {
  const std::uint32_t limit = 64u * 1024 * 1024;
  const std::uint32_t large = 48u * 1024 * 1024;
  send_raw(frame(1, "x"));
  std::thread writer([&] {
    std::string body(large, 'l');
    send_raw(frame(large, body));
    body.assign(limit, 'b');
    body.front() = 'B';
    send_raw(frame(limit, body));
  });
  std::uint64_t most = 0;
  while (link_->bodies.size() < 3 && link_->errors.empty()) {
    io_.run_one();
    most = std::max(most, link_->read_capacity());
    // Only the sizes are kept: the test holds no second copy of the large bodies.
    for (auto& body : link_->bodies) {
      if (body.size() >= large) body = std::to_string(body.size()) + body.front();
    }
  }
  writer.join();
  ASSERT_EQ(link_->bodies.size(), 3u);
  EXPECT_EQ(link_->bodies[0], "x");
  EXPECT_EQ(link_->bodies[1], std::to_string(large) + "l");
  EXPECT_EQ(link_->bodies[2], std::to_string(limit) + "B");
  EXPECT_TRUE(link_->errors.empty());
  EXPECT_EQ(most, limit);
}

TEST_F(IpcLink, BadSizesAreRefusedAndReadingStops) {
  for (std::uint32_t length : {0u, 64u * 1024 * 1024 + 1}) {
    SCOPED_TRACE(length);
    TearDown();
    io_.restart();
    peer_ = socket_t(io_);
    SetUp();
    send_raw(frame(length, "") + frame(1, "y"));
    run();
    ASSERT_EQ(link_->errors.size(), 1u);
    EXPECT_EQ(link_->errors[0], cf_make_error_code(qv::EC_BAD_MESSAGE_SIZE));
    EXPECT_TRUE(link_->bodies.empty());
  }
}

TEST_F(IpcLink, AnnouncedLengthCommitsMemoryOnlyAsBytesArrive) {
  const std::uint32_t limit = 64u * 1024 * 1024;
  send_raw(frame(limit, std::string(10, 'x')));
  run();
  EXPECT_LE(link_->read_capacity(), 64u * 1024);
  // More bytes grow the buffer by no more than what has come.
  send_raw(std::string(200 * 1024, 'y'));
  run();
  EXPECT_LE(link_->read_capacity(), 2u * (200 * 1024 + 10) + 64 * 1024);
  EXPECT_TRUE(link_->bodies.empty());
  EXPECT_TRUE(link_->errors.empty());
}

TEST_F(IpcLink, LengthArrivingByteByByte) {
  const std::string bytes = frame(3, "abc");
  for (char c : bytes) {
    send_raw(std::string(1, c));
    run();
  }
  EXPECT_EQ(link_->bodies, std::vector<std::string>{"abc"});
}

// A message that the socket takes is written at once: the write has completed when
// async_send_message returns, without a round through the event loop.
TEST_F(IpcLink, AMessageTheSocketTakesIsWrittenAtOnce) {
  qv::Error m;
  m.set_code(qv::EC_BAD_CONFIG);
  m.set_what("at once");
  link_->async_send_message(m);
  EXPECT_EQ(link_->begins, 1);
  EXPECT_EQ(link_->ends, 1);
  EXPECT_EQ(link_->idles, 1);
  const std::string body = m.SerializeAsString();
  EXPECT_EQ(read_raw(4 + body.size()), frame(static_cast<std::uint32_t>(body.size()), body));
}

// A message larger than the socket's buffer keeps its write waiting for the peer; three
// messages queued meanwhile leave as one write of three frames, in order, after it.
TEST_F(IpcLink, MessagesQueuedDuringAWriteLeaveInOneWrite) {
  std::vector<qv::Error> messages(4);
  for (int i = 0; i < 4; ++i) {
    messages[i].set_code(qv::EC_BAD_CONFIG);
    messages[i].set_what(i == 0 ? std::string(4u << 20, 'w') : "message " + std::to_string(i));
  }
  std::string expected;
  for (const auto& m : messages) {
    const std::string body = m.SerializeAsString();
    expected += frame(static_cast<std::uint32_t>(body.size()), body);
  }
  link_->async_send_message(messages[0]);
  EXPECT_EQ(link_->begins, 1);
  EXPECT_EQ(link_->ends, 0);
  for (int i = 1; i < 4; ++i)
    link_->async_send_message(messages[i]);
  EXPECT_EQ(link_->begins, 1);

  std::string received;
  std::thread reader([&] { received = read_raw(expected.size()); });
  while (link_->ends < 2 && link_->errors.empty())
    io_.run_one();
  reader.join();
  EXPECT_EQ(link_->begins, 2);
  EXPECT_EQ(link_->ends, 2);
  EXPECT_TRUE(received == expected);
}

// A burst to a slow peer grows the write buffers (a large message in flight, many small ones
// queued behind it); once everything has been written, storage above 64 KiB is given back,
// while the storage of small writes is kept for the next ones.
// A burst queued behind a write that waits for the peer grows the pending buffer; once the
// peer has read everything, an idle link keeps no more than a small reserve of it. Rows: one
// frame far above the read buffer's step, and frames under that step, about 40 KiB and 45 KiB
// of small answers, over a socket with a small send buffer, as a client reading late makes.
TEST_F(IpcLink, WriteBuffersGiveBurstStorageBackOnceDrained) {
  struct burst {
    std::size_t first_size;  // the frame whose write waits for the peer
    int answers;             // small frames queued behind it
    int send_buffer;         // the socket's send buffer; 0: the system's default
  };
  for (const burst& row : {burst{4u << 20, 10000, 0}, burst{40u << 10, 2500, 4096}}) {
    SCOPED_TRACE(row.first_size);
    reset_link(row.send_buffer);
    qv::Error large;
    large.set_code(qv::EC_BAD_CONFIG);
    large.set_what(std::string(row.first_size, 'w'));
    std::string expected;
    std::uint64_t answers_size = 0;
    const auto send = [&](const qv::Error& m) {
      link_->async_send_message(m);
      const std::string body = m.SerializeAsString();
      expected += frame(static_cast<std::uint32_t>(body.size()), body);
    };
    send(large);
    ASSERT_EQ(link_->ends, 0);  // still waiting for the peer
    for (int i = 0; i < row.answers; ++i) {
      qv::Error small;
      small.set_code(qv::EC_OK);
      small.set_what("answer " + std::to_string(i));
      const std::size_t before = expected.size();
      send(small);
      answers_size += expected.size() - before;
    }
    EXPECT_GE(link_->write_capacity(), row.first_size + answers_size);

    std::string received;
    std::thread reader([&] { received = read_raw(expected.size()); });
    while (link_->ends < 2 && link_->errors.empty())
      io_.run_one();
    reader.join();
    EXPECT_TRUE(received == expected);
    // Neither the large frame's storage nor the answers' is kept.
    EXPECT_LE(link_->write_capacity(), 2 * test_link_t::write_keep);
    EXPECT_LT(link_->write_capacity(), answers_size);

    qv::Error small;
    small.set_code(qv::EC_OK);
    small.set_what("kept");
    // Once each buffer has been allocated, small writes reuse their storage.
    link_->async_send_message(small);
    link_->async_send_message(small);
    const std::uint64_t kept = link_->write_capacity();
    EXPECT_GT(kept, 0u);
    link_->async_send_message(small);
    link_->async_send_message(small);
    EXPECT_EQ(link_->write_capacity(), kept);
    const std::string body = small.SerializeAsString();
    const std::string one = frame(static_cast<std::uint32_t>(body.size()), body);
    EXPECT_EQ(read_raw(4 * one.size()), one + one + one + one);
    EXPECT_TRUE(link_->errors.empty());
  }
}

TEST_F(IpcLink, OversizedMessageIsRefusedAndNothingQueued) {
  qv::AppExeInfo big;
  big.set_exe_md5(std::string(64u * 1024 * 1024, 'm'));
  try {
    link_->async_send_message(big);
    FAIL();
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), cf_make_error_code(qv::EC_BAD_MESSAGE_SIZE));
  }
  EXPECT_EQ(link_->begins, 0);
  link_->flush();
  EXPECT_EQ(link_->idles, 1);
}

TEST_F(IpcLink, EndOfStreamReachesOnErrorOnce) {
  send_raw(frame(2, "ok"));
  peer_.close();
  io_.run();
  EXPECT_EQ(link_->bodies, std::vector<std::string>{"ok"});
  ASSERT_EQ(link_->errors.size(), 1u);
  EXPECT_EQ(link_->errors[0], boost::asio::error::eof);
}

TEST_F(IpcLink, ClosingEndsActivitySilently) {
  // Larger than the socket's buffer: the write is still waiting when the socket closes.
  qv::Error m;
  m.set_code(qv::EC_OK);
  m.set_what(std::string(4u << 20, 'c'));
  link_->async_send_message(m);
  ASSERT_EQ(link_->ends, 0);
  link_->close();
  io_.run();
  EXPECT_TRUE(link_->errors.empty());
  EXPECT_EQ(link_->ends, 0);
}

TEST_F(IpcLink, NothingIsSentAfterAWriteError) {
  peer_.close();
  qv::Error m;
  m.set_code(qv::EC_OK);
  link_->async_send_message(m);
  io_.run();
  // The read side sees the end of stream, the write side the broken pipe.
  ASSERT_EQ(link_->errors.size(), 2u);
  EXPECT_EQ(link_->begins, 1);
  link_->async_send_message(m);
  link_->async_send_message(m);
  io_.restart();
  io_.run();
  EXPECT_EQ(link_->begins, 1);
  EXPECT_EQ(link_->errors.size(), 2u);
}

}  // namespace
