// The daemon's framed link as it reads a peer: the first input byte chooses the peer (even:
// a local client, read by nd::client_tie_t; odd: the supervisor, read by nd::keeperd_t), the
// rest is written to the daemon's end of a connected socket pair as the peer's bytes, then
// the peer shuts its writing side. Properties: the daemon never crashes and never hangs on
// any byte stream; a client connection only ever ends by closing (nothing escapes the event
// loop) and every frame written back is a well-formed cl::ServerMessage, no more answers
// than checks asked; the supervisor link ends only with its documented exit statuses
// (qv::ErrorCode 1 or 101, thrown out of the loop).
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bridge_iface.h"
#include "cf_log.h"
#include "client_tie.h"
#include "fuzz_check.h"
#include "keeperd.h"

namespace {

// Answers every check at once (later, on the loop), as the bridge does.
class answering_bridge final : public nd::bridge_iface {
 public:
  explicit answering_bridge(boost::asio::io_context& io) : io_(io) {}
  void check_url(const cl::Url&, url_answer_t answer, asker_t) override {
    ++checks;
    cl::UrlResult result;
    result.set_result(qv::EC_OK);
    boost::asio::post(io_, [answer = std::move(answer), result] { answer(result); });
  }
  void check_file(const cl::File&, file_answer_t answer, asker_t) override {
    ++checks;
    cl::FileResult result;
    result.set_result(qv::EC_OK);
    boost::asio::post(io_, [answer = std::move(answer), result] { answer(result); });
  }
  void drop_checks(const asker_t&) override {}
  void on_detect(const cl::Detect&) override {}
  std::size_t checks = 0;

 private:
  boost::asio::io_context& io_;
};

// Everything the daemon wrote to the peer's end, read after the loop ended.
std::string drain(int fd) {
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

void check_answers(const std::string& written, std::size_t checks) {
  std::size_t at = 0;
  std::size_t answers = 0;
  while (at < written.size()) {
    FUZZ_CHECK(written.size() - at >= 4, "an answer frame has a whole length prefix");
    std::uint32_t length = 0;
    std::memcpy(&length, written.data() + at, sizeof length);
    at += 4;
    FUZZ_CHECK(length <= written.size() - at, "an answer frame is whole");
    cl::ServerMessage answer;
    FUZZ_CHECK(answer.ParseFromArray(written.data() + at, static_cast<int>(length)), "an answer parses");
    at += length;
    ++answers;
  }
  FUZZ_CHECK(answers <= checks, "no more answers than checks asked");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    cf_log_threshold = 100;  // the daemon's warnings about bad frames are not under test here
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const bool supervisor = data[0] % 2 == 1;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  // The peer's bytes fit the socket buffer: written before the daemon reads.
  FUZZ_CHECK(send(fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()),
             "the peer's bytes are written");
  shutdown(fds[1], SHUT_WR);

  boost::asio::io_context io;
  if (supervisor) {
    auto link = nd::keeperd_t::create(io, fds[0]);
    bool ended = false;
    try {
      io.run();
    } catch (qv::ErrorCode status) {
      FUZZ_CHECK(status == 1 || status == 101, "the supervisor link ends with status 1 or 101");
      ended = true;
    }
    FUZZ_CHECK(ended, "the supervisor link ends when the supervisor hangs up");
    link->close();
  } else {
    auto socket = std::make_shared<cf_local_socket_t>(io);
    socket->assign(boost::asio::local::stream_protocol(), fds[0]);
    auto bridge = std::make_shared<answering_bridge>(io);
    nd::client_tie_t::create(socket, bridge);
    io.run();  // anything thrown out of the loop is a fault
    check_answers(drain(fds[1]), bridge->checks);
  }
  close(fds[1]);
  return 0;
}
