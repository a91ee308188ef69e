// Sending small messages over the framed message link against a baseline that serialises
// each message into a string and writes its frame with one write() call. The link
// serialises straight into its pending buffer and sends what is queued during a write in
// one write. A thread drains the peer end of the socket pair in both cases.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include <cstring>
#include <thread>

#include "cf_ipc_link.h"
#include "error.pb.h"

namespace {

qv::Error sample() {
  qv::Error m;
  m.set_code(qv::EC_BAD_MESSAGE_FORMAT);
  m.set_what("Client 0x2a: check_url: http://example.test/path");
  return m;
}

class drain_t {
 public:
  explicit drain_t(int fd)
      : thread_([fd] {
          char buffer[1 << 16];
          while (::read(fd, buffer, sizeof buffer) > 0) {
          }
        }) {}
  ~drain_t() { thread_.join(); }

 private:
  std::thread thread_;
};

void BM_BaselineSerializeAndWrite(benchmark::State& state) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  {
    drain_t drain(fds[1]);
    const qv::Error m = sample();
    std::string frame;
    for (auto _ : state) {
      const auto size = static_cast<std::uint32_t>(m.ByteSizeLong());
      frame.assign(reinterpret_cast<const char*>(&size), sizeof size);
      frame += m.SerializeAsString();
      benchmark::DoNotOptimize(::write(fds[0], frame.data(), frame.size()));
    }
    ::shutdown(fds[0], SHUT_WR);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_BaselineSerializeAndWrite);

class sending_link_t : public cf_local_ipc_link_t, public std::enable_shared_from_this<sending_link_t> {
 public:
  using cf_local_ipc_link_t::async_send_message;
  using cf_local_ipc_link_t::set_socket;

 protected:
  void message_received(google::protobuf::io::ZeroCopyInputStream*) override {}
  void on_error(const boost::system::error_code&) override {}
  std::shared_ptr<cf_local_ipc_link_t> shared_self() override { return shared_from_this(); }
};

void BM_LinkSend(benchmark::State& state) {
  boost::asio::io_context io;
  auto ours = std::make_shared<cf_local_socket_t>(io);
  cf_local_socket_t peer(io);
  boost::asio::local::connect_pair(*ours, peer);
  auto link = std::make_shared<sending_link_t>();
  link->set_socket(ours);
  {
    drain_t drain(peer.native_handle());
    const qv::Error m = sample();
    for (auto _ : state) {
      link->async_send_message(m);
      io.poll();
    }
    io.restart();
    io.run();
    ours->shutdown(cf_local_socket_t::shutdown_send);
  }
}
BENCHMARK(BM_LinkSend);

}  // namespace

BENCHMARK_MAIN();
