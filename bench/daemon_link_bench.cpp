// Delivering small messages over the framed message link, against a baseline that
// serialises each message into a string and writes its frame with one write() call.
//
// Both run in an event loop: each message is sent in its own turn of an io_context (one
// poll() per message, as the daemon sends each reply from its own handler), the baseline's
// loop holding a socket of its own so that its turn costs what the link's does. An
// iteration sends a batch of messages (64; 1024 with a slow peer) and ends only once the
// peer thread has read every byte of them: the timed region holds the whole delivery,
// nothing is left for after the loop. Compare items/s of BM_LinkDeliver with
// BM_BaselineSerializeAndWrite of the same slow_peer argument and loop_turn:1. The
// baseline with loop_turn:0 leaves out the loop's turn (it writes back to back): the
// link's figure against it includes the turn the daemon makes anyway.
//
// A slow peer (it reads 1 KiB, then pauses 100 us) lets the socket fill up: the baseline
// blocks in write() for every message, while the link queues what is sent during a waiting
// write and sends it in one write. The counter writes_per_message shows that batching.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "cf_ipc_link.h"
#include "error.pb.h"

namespace {

int batch_of(bool slow_peer) {
  return slow_peer ? 1024 : 64;
}

qv::Error sample() {
  qv::Error m;
  m.set_code(qv::EC_BAD_MESSAGE_FORMAT);
  m.set_what("Client 0x2a: check_url: http://example.test/path");
  return m;
}

// The peer end: reads until the end of stream and publishes how many bytes it has read.
// A fast peer polls without blocking, so that no write pays for waking it up and the
// figures show the sender's own work; a slow peer reads at most 1 KiB at a time and
// pauses 100 us after each read.
class peer_t {
 public:
  peer_t(int fd, bool slow)
      : thread_([this, fd, slow] {
          char buffer[1 << 16];
          const std::size_t chunk = slow ? 1024 : sizeof buffer;
          for (;;) {
            const ssize_t n = ::recv(fd, buffer, chunk, slow ? 0 : MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) break;
            read_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_release);
            if (slow) std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
        }) {}
  ~peer_t() { thread_.join(); }

  std::uint64_t read() const { return read_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> read_{0};
  std::thread thread_;
};

// A small send buffer makes a slow peer fill the socket after a few messages.
void limit_send_buffer(int fd) {
  const int size = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

void BM_BaselineSerializeAndWrite(benchmark::State& state) {
  const bool slow = state.range(0) != 0;
  const bool loop_turn = state.range(1) != 0;
  const int batch = batch_of(slow);
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  cf_local_socket_t ours(io);
  cf_local_socket_t peer_end(io);
  boost::asio::local::connect_pair(ours, peer_end);
  if (slow) limit_send_buffer(ours.native_handle());
  // The loop's own socket, registered with the reactor as the link's is.
  ours.async_wait(cf_local_socket_t::wait_error, [](const boost::system::error_code&) {});
  std::uint64_t sent = 0;
  {
    peer_t peer(peer_end.native_handle(), slow);
    const qv::Error m = sample();
    std::string frame;
    for (auto _ : state) {
      for (int i = 0; i < batch; ++i) {
        const auto size = static_cast<std::uint32_t>(m.ByteSizeLong());
        frame.assign(reinterpret_cast<const char*>(&size), sizeof size);
        frame += m.SerializeAsString();
        for (std::size_t done = 0; done < frame.size();) {
          const ssize_t n = ::write(ours.native_handle(), frame.data() + done, frame.size() - done);
          if (n > 0) done += static_cast<std::size_t>(n);
        }
        sent += frame.size();
        if (loop_turn) io.poll();
      }
      while (peer.read() < sent)
        io.poll();
    }
    ::shutdown(ours.native_handle(), SHUT_WR);
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["writes_per_message"] = 1.0;
}
BENCHMARK(BM_BaselineSerializeAndWrite)
    ->ArgNames({"slow_peer", "loop_turn"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->UseRealTime();

class sending_link_t : public cf_local_ipc_link_t, public std::enable_shared_from_this<sending_link_t> {
 public:
  using cf_local_ipc_link_t::async_send_message;
  using cf_local_ipc_link_t::set_socket;
  std::uint64_t writes = 0;

 protected:
  void message_received(google::protobuf::io::ZeroCopyInputStream*) override {}
  void on_error(const boost::system::error_code&) override {}
  std::shared_ptr<cf_local_ipc_link_t> shared_self() override { return shared_from_this(); }
  void on_send_begin() override { ++writes; }
};

void BM_LinkDeliver(benchmark::State& state) {
  const bool slow = state.range(0) != 0;
  const int batch = batch_of(slow);
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  auto ours = std::make_shared<cf_local_socket_t>(io);
  cf_local_socket_t peer_end(io);
  boost::asio::local::connect_pair(*ours, peer_end);
  if (slow) limit_send_buffer(ours->native_handle());
  auto link = std::make_shared<sending_link_t>();
  link->set_socket(ours);
  std::uint64_t sent = 0;
  {
    peer_t peer(peer_end.native_handle(), slow);
    const qv::Error m = sample();
    const std::uint64_t frame_size = sizeof(std::uint32_t) + m.ByteSizeLong();
    for (auto _ : state) {
      for (int i = 0; i < batch; ++i) {
        link->async_send_message(m);
        sent += frame_size;
        io.poll();
      }
      while (peer.read() < sent)
        io.poll();
    }
    ours->shutdown(cf_local_socket_t::shutdown_send);
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["writes_per_message"] =
      static_cast<double>(link->writes) / static_cast<double>(state.iterations() * batch);
}
BENCHMARK(BM_LinkDeliver)->ArgName("slow_peer")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
