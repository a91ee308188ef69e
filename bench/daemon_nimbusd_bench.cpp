// A URL check answered at once (the cache case) through the whole daemon: a local client
// sends the framed request over the Unix socket, tavro-nimbusd dispatches it, answers it
// (from the library's cache on its event loop, or through its bridge pool) and writes the
// framed answer back. Baseline, in the same run: a bare echo
// server on the same kind of socket with the same framing (one event-loop thread, reads a
// frame and writes it back), the same echo in a process of its own (BM_EchoProcess: the round
// trip crosses between processes, as with the daemon), and the same echo handing every frame
// to a thread pool and back to its loop before writing it (the daemon's hand-off alone). 1, 8 and 64 connections, one
// client thread each; the time per request is the real time per iteration.
//
// The daemon runs as the suite runs it (the stand-in supervisor, the configuration dialogue);
// its library's three C functions are answered by the scripted stand-in library (preloaded),
// whose cache-only look-up finds nothing and whose full check answers at once: every check
// takes the pool's hand-off (the path of a check the cache cannot answer, without the wait).
//
// Each result carries the server's CPU time per request (server_cpu_us): the echo's event-loop
// thread, or the whole daemon process (user and system time, in clock ticks), and the median
// and 99th percentile of the round trips (p50_us, p99_us: per client thread, averaged).
// NIMBUSD_BENCH_DAEMON, when set, names the daemon to run instead of the one built alongside
// (to compare two builds in one run of the same load).
//
// BM_DaemonColdUrlBesideFlood: one client floods the daemon with cold checks (it keeps 4,000
// outstanding, a new one for every answer, each URL asked once), while the measured client asks
// one cold check at a time (a URL of its own each time); its round trip is what a newcomer waits
// while another client's backlog fills the bridge's pool. flood_per_s: the flood's answers per
// second on its own, over 2 s before the measured client starts; failed, flood_failed: checks
// answered with a failure (a result other than EC_OK) while measured. With --real-library every cold check is a query
// to the cloud double, and the pool is what the checks wait for; the stand-in library answers a full check at once, so
// there the flood waits on the event loop instead and the case says little about the pool.
//
// BM_DaemonColdUrl: one cold check at a time (a URL asked once) on a connection of its own, the
// daemon otherwise idle: with --real-library each is a query to the cloud double. BM_DaemonColdUrl-
// BesideStalledSends (--real-library only): the same while another client sends a detection
// notification every 5 ms and the cloud double holds every detection payload (the library waits
// for each up to its HTTP limit): what a cold check meets while the service does not take the
// detections. held_sends: the payload queries the double holds when the measurement ends;
// detections: the notifications sent meanwhile.
//
// BM_DaemonWindow/0 and /1 (--real-library only): cached checks pipelined on one connection,
// 1,000 in flight (a new one for every answer): /0 on a fresh connection, /1 on one whose
// reading paused once at the daemon's bound of checks in flight (6,000 cold checks at once)
// before the measured checks. The two should not differ: checks per second and
// server_cpu_us (the daemon's CPU per check).
//
// BM_DaemonDetectionsBesideBusyChecks (--real-library only): 40 clients keep 200 cold checks in
// flight each (the cloud double answers a URL check after 20 ms, so every pool thread is busy
// with them) while one client sends a detection notification every 100 ms (one per
// iteration): how long each detection waits from its send until its payload reaches the
// double (detect_p50_ms, detect_p90_ms, detect_max_ms), the detections not yet arrived when the
// last one was sent (waiting_at_end), and the busy clients' checks answered per second meanwhile
// (checks_per_s; failed_checks: answered with a failure).
//
//   daemon_nimbusd_bench [--real-library] [benchmark options]
//   daemon_nimbusd_bench [--real-library] --soak SECONDS
//                        64 clients for that long; prints the daemon's resident memory and
//                        thread count once a second
//   daemon_nimbusd_bench [--real-library] --idle SECONDS
//                        no client for that long; prints the daemon's CPU time over it
// --real-library: the daemon's own libvelinor against an in-process cloud double (the measured
// URL is answered from the library's cache after one query to the double, on the event loop)
// instead of the stand-in library.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "checkout_paths.h"
#include "cloud-double/protocol_names.h"
#include "cloud-double/server.h"
#include "cloud-double/service.h"
#include "keeperd_standin.h"
#include "local_client.h"
#include "pki/test_pki.h"
#include "settings_generated.h"

namespace {

namespace fs = std::filesystem;
using stream = boost::asio::local::stream_protocol;

// --- the echo server -------------------------------------------------------------------------

class echo_session_t : public std::enable_shared_from_this<echo_session_t> {
 public:
  // With a pool, every frame goes to one of its threads and back to the event loop before it is
  // written: the hand-off the daemon makes for every check, without the rest of its work.
  echo_session_t(stream::socket socket, boost::asio::thread_pool* pool) : socket_(std::move(socket)), pool_(pool) {}
  void start() { read_header(); }

 private:
  void read_header() {
    boost::asio::async_read(socket_, boost::asio::buffer(&length_, 4),
                            [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                              if (!error) self->read_body();
                            });
  }
  void read_body() {
    frame_.resize(4 + length_);
    std::memcpy(frame_.data(), &length_, 4);
    boost::asio::async_read(socket_, boost::asio::buffer(frame_.data() + 4, length_),
                            [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                              if (error) return;
                              if (!self->pool_) return self->write();
                              boost::asio::post(*self->pool_, [self] {
                                boost::asio::post(self->socket_.get_executor(), [self] { self->write(); });
                              });
                            });
  }
  void write() {
    boost::asio::async_write(socket_, boost::asio::buffer(frame_),
                             [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                               if (!error) self->read_header();
                             });
  }

  stream::socket socket_;
  boost::asio::thread_pool* pool_;
  std::uint32_t length_ = 0;
  std::string frame_;
};

class echo_server_t {
 public:
  echo_server_t(const std::string& path, boost::asio::thread_pool* pool)
      : pool_(pool), acceptor_(io_, stream::endpoint(path)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~echo_server_t() {
    io_.stop();
    thread_.join();
  }
  // The CPU time the event-loop thread has used, in microseconds.
  double cpu_us() {
    clockid_t clock{};
    timespec now{};
    if (::pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || ::clock_gettime(clock, &now) != 0) return 0;
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code error, stream::socket socket) {
      if (error) return;
      std::make_shared<echo_session_t>(std::move(socket), pool_)->start();
      accept();
    });
  }

  boost::asio::io_context io_;
  boost::asio::thread_pool* pool_;
  stream::acceptor acceptor_;
  std::thread thread_;
};

// The echo server in a process of its own (this program, run with --echo-server PATH), as the
// daemon is: a round trip then crosses between two processes, as it does with the daemon.
class echo_process_t {
 public:
  explicit echo_process_t(const std::string& path) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args{self, "--echo-server", path};
    std::vector<char*> argv;
    for (auto& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("posix_spawn " + self);
  }
  ~echo_process_t() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Serves the echo on `path` until the process is terminated.
int echo_server_main(const std::string& path) {
  echo_server_t server(path, nullptr);
  for (;;)
    ::pause();
}

// --- the client --------------------------------------------------------------------------------

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  const int error = errno;
  if (fd >= 0) ::close(fd);
  throw std::runtime_error("connect " + path + ": " + std::strerror(error));
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("send");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void read_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("read: the peer closed the connection");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// One request and its whole answer frame. Returns the answer's length.
std::uint32_t round_trip(int fd, const std::string& request, std::string& answer) {
  write_all(fd, request.data(), request.size());
  std::uint32_t length = 0;
  read_all(fd, reinterpret_cast<char*>(&length), 4);
  answer.resize(length);
  read_all(fd, answer.data(), length);
  return length;
}

std::string request_frame() {
  return testing_support::frame_of(
      testing_support::local_client_t::url_request(1, "http://www.example.com/index.html", {"93.184.216.34"}));
}

// --- the daemon ---------------------------------------------------------------------------------

// --real-library: the daemon's own libvelinor against an in-process cloud double, the measured
// URL answered from the library's cache; otherwise the preloaded stand-in library.
bool real_library = false;

std::string daemon_path() {
  const char* other = std::getenv("NIMBUSD_BENCH_DAEMON");
  return other && *other ? other : NIMBUSD_PATH;
}

// The user and system time a process has used, in microseconds (clock-tick resolution).
double process_cpu_us(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos) return 0;
  std::istringstream fields(text.substr(end_of_name + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct system_t {
  system_t() {
    char name[] = "/tmp/ndb-XXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
    dir = name;
    // The folder goes also when the daemon does not start.
    struct remover_t {
      fs::path path;
      bool armed = true;
      ~remover_t() {
        std::error_code ignored;
        if (armed) fs::remove_all(path, ignored);
      }
    } remover{dir};
    qv::NimbusDConfig config;
    config.set_log_level(qv::LOG_LEVEL_ERROR);
    config.mutable_run_as_user()->set_uid(::getuid());
    config.mutable_actual_log()->set_type(qv::Log::FILE);
    config.mutable_actual_log()->set_path((dir / "nimbusd.log").string());
    config.set_cache_dir((dir / "cache").string());
    config.set_client_socket_path(daemon_socket());
    config.set_system_hash("bench");
    if (real_library) {
      testing_support::pki::write_tls_dir(testing_support::pki::shared(), dir / "tls");
      cloud_double::server_options options;
      options.tls = cloud_double::material_from(testing_support::pki::shared());
      cloud = std::make_unique<cloud_double::server>(std::move(options));
      // As the service does: complete settings that name its own endpoint and enable the caches.
      namespace cs = cloud::settings;
      cs::RemoteSettingsT remote;
      remote.connection = std::make_unique<cs::ConnectionT>();
      remote.connection->endpoints = {cloud->url()};
      remote.check = std::make_unique<cs::CheckT>();
      remote.check->check_url = std::make_unique<cs::CheckUrlT>();
      remote.check->check_file = std::make_unique<cs::CheckFileT>();
      remote.timer = std::make_unique<cs::TimerT>();
      remote.cache = std::make_unique<cs::CacheT>();
      remote.cache->enabled_detects_types = std::make_unique<cs::CacheEnabledDetectsTypesT>();
      remote.cache->enabled_url_types = std::make_unique<cs::CacheEnabledURLTypesT>();
      remote.payload = std::make_unique<cs::PayloadT>();
      remote.payload->enabled_flat_messages = {"threat_detect"};
      remote.payload_filters = std::make_unique<cs::PayloadFiltersT>();
      remote.statistics = std::make_unique<cs::StatisticsT>();
      remote.websocket = std::make_unique<cs::WebSocketT>();
      remote.adaptive_timeout_params = std::make_unique<cs::AdaptiveTimeoutParamsT>();
      cloud->behaviour().set_remote_settings(remote);
      cloud->behaviour().set_url_verdict("http://www.example.com/index.html", {0, 1});
      standin.spawn({daemon_path()}, false,
                    {{"VELINOR_TLS_DIR", (dir / "tls").string()}, {"VELINOR_ENDPOINTS", cloud->url()}});
    } else {
      standin.spawn(
          {daemon_path()}, false,
          {{"LD_PRELOAD", testing_support::preload_entry(FAKE_VELINOR_PATH, dir)}, {"FAKE_VELINOR_NO_RECORD", "1"}});
    }
    standin.serve_config(1, config);
    echo = std::make_unique<echo_server_t>(echo_socket(), nullptr);
    echo_process = std::make_unique<echo_process_t>(echo_process_socket());
    hop_echo = std::make_unique<echo_server_t>(hop_echo_socket(), &pool);
    // The answer really comes from the daemon: a URL answer with serial 1. With the real
    // library, asked until the service has answered it (the library connects in the
    // background), so that the measured checks are cache hits.
    cl::ServerMessage message;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      std::string answer;
      const int fd = connect_to(daemon_socket());
      round_trip(fd, request_frame(), answer);
      ::close(fd);
      if (!message.ParseFromString(answer) || message.tag() != cl::ServerMessage::CHECK_URL_RESPONSE ||
          message.serial() != 1 || !message.has_url_result())
        throw std::runtime_error("the daemon's answer is not a URL answer");
      // The scripted verdict (a category) shows the service's answer; before the library has
      // connected it answers without one.
      if (!real_library || message.url_result().categories_size() > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < until);
    if (real_library && message.url_result().categories_size() == 0)
      throw std::runtime_error("the library did not get the verdict from the cloud double: " +
                               message.ShortDebugString());
    // The echo process serves once its socket takes a connection.
    const auto echo_until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      try {
        ::close(connect_to(echo_process_socket()));
        break;
      } catch (const std::exception&) {
        if (std::chrono::steady_clock::now() >= echo_until) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    remover.armed = false;
  }
  // The URL queries the cloud double has answered.
  std::size_t service_queries() const {
    if (!cloud) return 0;
    std::size_t n = 0;
    for (const auto& r : cloud->recording().requests())
      if (r.req.path == cloud_double::names::rest_path(cloud_double::names::paths().check_url)) ++n;
    return n;
  }
  ~system_t() {
    echo.reset();
    echo_process.reset();
    hop_echo.reset();
    pool.join();
    standin.signal(SIGTERM);
    standin.wait_exit();
    if (cloud) {
      cloud->stop();  // its records are complete once it has stopped
      std::cerr << "checkURL queries answered by the cloud double: " << service_queries() << std::endl;
    }
    cloud.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string daemon_socket() const { return (dir / "d").string(); }
  std::string echo_socket() const { return (dir / "e").string(); }
  std::string hop_echo_socket() const { return (dir / "h").string(); }
  std::string echo_process_socket() const { return (dir / "p").string(); }

  fs::path dir;
  testing_support::keeperd_standin_t standin;
  // As many threads as the daemon's check pool (one per core, 2 to 16; on a machine with one
  // thread per core).
  boost::asio::thread_pool pool{std::clamp(std::thread::hardware_concurrency(), 2u, 16u)};
  std::unique_ptr<echo_server_t> echo;
  std::unique_ptr<echo_server_t> hop_echo;
  std::unique_ptr<echo_process_t> echo_process;
  std::unique_ptr<cloud_double::server> cloud;
};

system_t& the_system() {
  static system_t system;
  return system;
}

// The value below which the share p of the round trips lies (0 for none); reorders the times.
double percentile(std::vector<double>& times_us, double p) {
  if (times_us.empty()) return 0.0;
  const auto at = times_us.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(times_us.size() - 1));
  std::nth_element(times_us.begin(), at, times_us.end());
  return *at;
}

// server_cpu: the server's CPU time so far in microseconds; read by the first client thread
// around the timed loop and reported per request of all threads.
template <typename Cpu>
void run_clients(benchmark::State& state, const std::string& path, Cpu server_cpu) {
  const std::string request = request_frame();
  std::string answer;
  const int fd = connect_to(path);
  std::uint64_t bytes = 0;
  std::vector<double> times_us;  // of every round trip of this thread
  const double cpu_before = state.thread_index() == 0 ? server_cpu() : 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bytes += round_trip(fd, request, answer);
    times_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  const double cpu = state.thread_index() == 0 ? server_cpu() - cpu_before : 0;
  benchmark::DoNotOptimize(bytes);
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.counters["server_cpu_us"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  // The median and the 99th percentile of this thread's round trips, averaged over the threads.
  state.counters["p50_us"] = benchmark::Counter(percentile(times_us, 0.5), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(percentile(times_us, 0.99), benchmark::Counter::kAvgThreads);
}

void BM_Echo(benchmark::State& state) {
  run_clients(state, the_system().echo_socket(), [] { return the_system().echo->cpu_us(); });
}

void BM_EchoProcess(benchmark::State& state) {
  run_clients(state, the_system().echo_process_socket(),
              [] { return process_cpu_us(the_system().echo_process->pid()); });
}

void BM_EchoWithPoolHop(benchmark::State& state) {
  run_clients(state, the_system().hop_echo_socket(), [] { return the_system().hop_echo->cpu_us(); });
}

void BM_DaemonCachedUrl(benchmark::State& state) {
  run_clients(state, the_system().daemon_socket(), [] { return process_cpu_us(the_system().standin.pid()); });
}

// Reads one answer frame.
void read_answer(int fd, std::string& answer) {
  std::uint32_t length = 0;
  read_all(fd, reinterpret_cast<char*>(&length), 4);
  answer.resize(length);
  read_all(fd, answer.data(), length);
}

// --- the flood ----------------------------------------------------------------------------------

// The request of a URL check for a URL asked once: the library's cache cannot answer it.
std::string cold_request_frame(const char* host, std::uint32_t serial, std::uint64_t n) {
  return testing_support::frame_of(testing_support::local_client_t::url_request(
      serial, "http://" + std::string(host) + "/" + std::to_string(n), {"93.184.216.34"}));
}

// Makes the daemon pause reading the connection once: more cold checks than its bound of
// checks in flight (4,096) at once, their answers read as they come. The daemon reads the
// requests far faster than the service answers them, so it stops reading at the bound and
// reads on as answers leave.
void pause_once(int fd) {
  static std::atomic<std::uint64_t> next{0};
  constexpr std::size_t count = 6000;
  std::thread writer([&] {
    std::string batch;
    for (std::size_t i = 0; i < count; ++i)
      batch += cold_request_frame("pause.example", 1, next++);
    write_all(fd, batch.data(), batch.size());
  });
  std::string answer;
  for (std::size_t i = 0; i < count; ++i)
    read_answer(fd, answer);
  writer.join();
}

void BM_DaemonWindow(benchmark::State& state) {
  if (!real_library) {
    state.SkipWithError("needs --real-library: only cold checks that wait for the service make the daemon pause");
    return;
  }
  constexpr std::size_t window = 1000;
  const pid_t daemon = the_system().standin.pid();
  const std::string request = request_frame();
  const int fd = connect_to(the_system().daemon_socket());
  if (state.range(0) == 1) pause_once(fd);
  std::string batch;
  for (std::size_t i = 0; i < window; ++i)
    batch += request;
  write_all(fd, batch.data(), batch.size());
  std::string answer;
  std::uint64_t bytes = 0;
  const double cpu_before = process_cpu_us(daemon);
  for (auto _ : state) {
    read_answer(fd, answer);
    bytes += answer.size();
    write_all(fd, request.data(), request.size());
  }
  const double cpu = process_cpu_us(daemon) - cpu_before;
  for (std::size_t i = 0; i < window; ++i)
    read_answer(fd, answer);
  ::close(fd);
  cl::ServerMessage message;
  if (!message.ParseFromString(answer) || message.tag() != cl::ServerMessage::CHECK_URL_RESPONSE)
    state.SkipWithError("an answer was not a URL answer");
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
  state.counters["server_cpu_us"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

// A connection to the daemon with a thread of its own that runs `body` until the object goes:
// its destruction asks the body to stop, joins the thread and closes the connection. Declared
// last in its owner, so that the thread ends before the members it uses.
class client_thread_t {
 public:
  using body_t = std::function<void(int fd, const std::atomic<bool>& stop)>;
  client_thread_t(const std::string& path, body_t body)
      : fd_(connect_to(path)), thread_([this, body = std::move(body)] { body(fd_, stop_); }) {}
  ~client_thread_t() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  client_thread_t(const client_thread_t&) = delete;
  client_thread_t& operator=(const client_thread_t&) = delete;

 private:
  const int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One client that keeps `window` cold checks outstanding on its own connection: it sends a new
// one for every answer until it is stopped, then reads the answers still owed and leaves.
class flood_t {
 public:
  static constexpr std::size_t window = 4000;

  explicit flood_t(const std::string& path)
      : client_(path, [this](int fd, const std::atomic<bool>& stop) { run(fd, stop); }) {}

  // The answers the flood has had so far, and those among them whose check failed.
  std::uint64_t answers() const { return answers_.load(std::memory_order_relaxed); }
  std::uint64_t failed() const { return failed_.load(std::memory_order_relaxed); }
  const std::string& failure() const { return failure_; }  // once the thread has ended
  bool ended() const { return ended_.load(); }

 private:
  void run(int fd, const std::atomic<bool>& stop) {
    static std::atomic<std::uint64_t> next{0};
    try {
      std::string batch;
      for (std::size_t i = 0; i < window; ++i)
        batch += cold_request_frame("flood.example", 1, next++);
      write_all(fd, batch.data(), batch.size());
      std::size_t outstanding = window;
      std::string answer;
      cl::ServerMessage message;
      while (outstanding > 0) {
        std::uint32_t length = 0;
        read_all(fd, reinterpret_cast<char*>(&length), 4);
        answer.resize(length);
        read_all(fd, answer.data(), length);
        --outstanding;
        answers_.fetch_add(1, std::memory_order_relaxed);
        if (!message.ParseFromString(answer) || message.url_result().result() != qv::EC_OK)
          failed_.fetch_add(1, std::memory_order_relaxed);
        if (stop.load(std::memory_order_relaxed)) continue;
        const std::string request = cold_request_frame("flood.example", 1, next++);
        write_all(fd, request.data(), request.size());
        ++outstanding;
      }
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
    ended_ = true;
  }

  std::atomic<bool> ended_{false};
  std::atomic<std::uint64_t> answers_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::string failure_;
  client_thread_t client_;
};

void BM_DaemonColdUrlBesideFlood(benchmark::State& state) {
  static std::atomic<std::uint64_t> next{0};
  auto& system = the_system();
  flood_t flood(system.daemon_socket());
  // The flood is under way once its first answers come back: its backlog is in the daemon.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (flood.answers() < 16 && !flood.ended() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (flood.answers() < 16) {
    state.SkipWithError(("the flood got no answers: " + flood.failure()).c_str());
    return;
  }
  // The flood's own pace, alone, over the same time for every daemon.
  const std::uint64_t paced_from = flood.answers();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double flood_per_s = static_cast<double>(flood.answers() - paced_from) / 2;
  const int fd = connect_to(system.daemon_socket());
  std::string answer;
  cl::ServerMessage message;
  std::vector<double> times_us;
  std::uint32_t serial = 0;
  bool answered = true;
  std::uint64_t failed = 0;  // measured checks answered with a failure
  const std::uint64_t flood_failed_before = flood.failed();
  for (auto _ : state) {
    const std::string request = cold_request_frame("cold.example", ++serial, next++);
    const auto start = std::chrono::steady_clock::now();
    round_trip(fd, request, answer);
    times_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    // The answer is the measured check's.
    answered = answered && message.ParseFromString(answer) && message.tag() == cl::ServerMessage::CHECK_URL_RESPONSE &&
               message.serial() == serial;
    if (message.url_result().result() != qv::EC_OK) ++failed;
  }
  const std::uint64_t flood_failed = flood.failed() - flood_failed_before;
  ::close(fd);
  if (!answered) state.SkipWithError("an answer was not the measured check's");
  state.SetItemsProcessed(state.iterations());
  state.counters["p50_us"] = percentile(times_us, 0.5);
  state.counters["p99_us"] = percentile(times_us, 0.99);
  state.counters["flood_per_s"] = flood_per_s;
  // Failed checks (a result other than EC_OK) among the measured ones and the flood's.
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["flood_failed"] = static_cast<double>(flood_failed);
}

// --- detection sends the service holds --------------------------------------------------------

// One client that sends a detection notification every `period` until it is stopped.
class detection_sender_t {
 public:
  detection_sender_t(const std::string& path, std::chrono::milliseconds period)
      : period_(period), client_(path, [this](int fd, const std::atomic<bool>& stop) { run(fd, stop); }) {}

  std::uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }

 private:
  void run(int fd, const std::atomic<bool>& stop) {
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        cl::ClientMessage message;
        message.set_tag(cl::ClientMessage::DETECT_NOTIFICATION);
        auto* event = message.mutable_detect();
        event->set_origin(qv::APP_SCAN_ENGINE);
        event->set_path("/tmp/bench/" + std::to_string(sent()));
        event->set_sha1("3395856ce81f2b7382dee72602f798b642f14140");
        event->set_size(68);
        event->mutable_virus()->set_type(qv::SE_KNOWN_VIRUS);
        event->mutable_virus()->set_name("EICAR-Test-File");
        const std::string frame = testing_support::frame_of(message);
        write_all(fd, frame.data(), frame.size());
        sent_.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::sleep_for(period_);
      }
    } catch (const std::exception&) {
      // The daemon went away: the measurement says so by its own failures.
    }
  }

  const std::chrono::milliseconds period_;
  std::atomic<std::uint64_t> sent_{0};
  client_thread_t client_;
};

// One cold check at a time on a connection of its own (a URL asked once each time): the round
// trips' median and 99th percentile, and the checks answered with a failure.
void measure_cold_checks(benchmark::State& state, const char* host) {
  static std::atomic<std::uint64_t> next{0};
  const int fd = connect_to(the_system().daemon_socket());
  std::string answer;
  cl::ServerMessage message;
  std::vector<double> times_us;
  std::uint32_t serial = 0;
  bool answered = true;
  std::uint64_t failed = 0;
  for (auto _ : state) {
    const std::string request = cold_request_frame(host, ++serial, next++);
    const auto start = std::chrono::steady_clock::now();
    round_trip(fd, request, answer);
    times_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    answered = answered && message.ParseFromString(answer) && message.tag() == cl::ServerMessage::CHECK_URL_RESPONSE &&
               message.serial() == serial;
    if (message.url_result().result() != qv::EC_OK) ++failed;
  }
  ::close(fd);
  if (!answered) state.SkipWithError("an answer was not the measured check's");
  state.SetItemsProcessed(state.iterations());
  state.counters["p50_us"] = percentile(times_us, 0.5);
  state.counters["p99_us"] = percentile(times_us, 0.99);
  state.counters["failed"] = static_cast<double>(failed);
}

void BM_DaemonColdUrl(benchmark::State& state) {
  measure_cold_checks(state, "alone.example");
}

void BM_DaemonColdUrlBesideStalledSends(benchmark::State& state) {
  if (!real_library) {
    state.SkipWithError("needs --real-library: the cloud double holds the detection payloads");
    return;
  }
  auto& system = the_system();
  const std::string held_path =
      cloud_double::names::rest_path(cloud_double::names::paths().flat_data) + "/threat_detect";
  const auto held_queries = [&] {
    std::size_t n = 0;
    for (const auto& r : system.cloud->recording().requests())
      if (r.req.path == held_path) ++n;
    return n;
  };
  cloud_double::path_scenario held;
  held.hold_until_released = true;
  system.cloud->behaviour().set_scenario(held_path, held);
  const cloud_double::release_at_end release(system.cloud->behaviour(), {held_path});
  {
    detection_sender_t sender(system.daemon_socket(), std::chrono::milliseconds(5));
    // The sends are under way once the service holds one of them.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (held_queries() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (held_queries() == 0) {
      state.SkipWithError("no detection payload reached the cloud double");
      return;
    }
    const std::uint64_t sent_before = sender.sent();
    measure_cold_checks(state, "beside-sends.example");
    state.counters["held_sends"] = static_cast<double>(held_queries());
    state.counters["detections"] = static_cast<double>(sender.sent() - sent_before);
  }
  system.cloud->behaviour().clear_scenarios();
}

// One client that keeps `window` cold checks in flight on its own connection, a new one for
// every answer, until it goes: then it hangs up at once (the daemon drops what it still has).
class busy_client_t {
 public:
  busy_client_t(const std::string& path, std::size_t window)
      : fd_(connect_to(path)), thread_([this, window] { run(window); }) {}
  ~busy_client_t() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  busy_client_t(const busy_client_t&) = delete;
  busy_client_t& operator=(const busy_client_t&) = delete;

  std::uint64_t answers() const { return answers_.load(std::memory_order_relaxed); }
  std::uint64_t failed() const { return failed_.load(std::memory_order_relaxed); }

 private:
  void run(std::size_t window) {
    static std::atomic<std::uint64_t> next{0};
    try {
      std::string batch;
      for (std::size_t i = 0; i < window; ++i)
        batch += cold_request_frame("busy.example", 1, next++);
      write_all(fd_, batch.data(), batch.size());
      std::string answer;
      cl::ServerMessage message;
      while (!stop_.load(std::memory_order_relaxed)) {
        read_answer(fd_, answer);
        answers_.fetch_add(1, std::memory_order_relaxed);
        if (!message.ParseFromString(answer) || message.url_result().result() != qv::EC_OK)
          failed_.fetch_add(1, std::memory_order_relaxed);
        const std::string request = cold_request_frame("busy.example", 1, next++);
        write_all(fd_, request.data(), request.size());
      }
    } catch (const std::exception&) {
      // hung up
    }
  }

  const int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> answers_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::thread thread_;
};

void BM_DaemonDetectionsBesideBusyChecks(benchmark::State& state) {
  if (!real_library) {
    state.SkipWithError("needs --real-library: the cloud double answers the checks after 20 ms");
    return;
  }
  static std::atomic<std::uint64_t> next_detection{0};
  auto& system = the_system();
  const std::string check_path = cloud_double::names::rest_path(cloud_double::names::paths().check_url);
  const std::string payload_path =
      cloud_double::names::rest_path(cloud_double::names::paths().flat_data) + "/threat_detect";
  // Detections an earlier case left queued in the daemon go first: the measurement starts
  // once the double has had no payload for half a second.
  const auto payloads = [&] {
    std::size_t n = 0;
    for (const auto& r : system.cloud->recording().requests())
      if (r.req.path == payload_path) ++n;
    return n;
  };
  for (std::size_t seen = payloads();;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t now = payloads();
    if (now == seen) break;
    seen = now;
  }
  cloud_double::path_scenario slow;
  slow.delay = std::chrono::milliseconds(20);
  system.cloud->behaviour().set_scenario(check_path, slow);
  // When each detection was sent, by its number; when its payload reached the double.
  std::map<std::uint64_t, std::chrono::system_clock::time_point> sent;
  const auto arrivals = [&] {
    static const std::regex marker("beside-([0-9]+)\\.bin");
    std::map<std::uint64_t, std::chrono::system_clock::time_point> arrived;
    for (const auto& r : system.cloud->recording().requests()) {
      if (r.req.path != payload_path) continue;
      std::smatch found;
      if (std::regex_search(r.req.body, found, marker)) arrived[std::stoull(found[1].str())] = r.arrival;
    }
    for (auto at = arrived.begin(); at != arrived.end();)
      at = sent.count(at->first) ? std::next(at) : arrived.erase(at);
    return arrived;
  };
  {
    std::vector<std::unique_ptr<busy_client_t>> busy;
    for (int i = 0; i < 40; ++i)
      busy.push_back(std::make_unique<busy_client_t>(system.daemon_socket(), 200));
    const auto answered = [&] {
      std::uint64_t n = 0;
      for (const auto& client : busy)
        n += client->answers();
      return n;
    };
    const auto failed = [&] {
      std::uint64_t n = 0;
      for (const auto& client : busy)
        n += client->failed();
      return n;
    };
    // The checks are under way once answers come back: every pool thread is busy with them.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answered() < 100 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (answered() < 100) {
      system.cloud->behaviour().clear_scenarios();
      state.SkipWithError("the busy clients got no answers");
      return;
    }
    const int fd = connect_to(system.daemon_socket());
    const std::uint64_t answered_before = answered();
    const std::uint64_t failed_before = failed();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
      const std::uint64_t n = next_detection++;
      cl::ClientMessage message;
      message.set_tag(cl::ClientMessage::DETECT_NOTIFICATION);
      auto* event = message.mutable_detect();
      event->set_origin(qv::APP_SCAN_ENGINE);
      event->set_path("/tmp/bench/beside-" + std::to_string(n) + ".bin");
      event->set_sha1("3395856ce81f2b7382dee72602f798b642f14140");
      event->set_size(68);
      event->mutable_virus()->set_type(qv::SE_KNOWN_VIRUS);
      event->mutable_virus()->set_name("EICAR-Test-File");
      const std::string frame = testing_support::frame_of(message);
      sent[n] = std::chrono::system_clock::now();
      write_all(fd, frame.data(), frame.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["checks_per_s"] = static_cast<double>(answered() - answered_before) / seconds;
    state.counters["failed_checks"] = static_cast<double>(failed() - failed_before);
    state.counters["waiting_at_end"] = static_cast<double>(sent.size() - arrivals().size());
    // Every detection arrives in the end (the busy clients go on meanwhile).
    const auto arrival_until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (arrivals().size() < sent.size() && std::chrono::steady_clock::now() < arrival_until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::close(fd);
  }
  system.cloud->behaviour().clear_scenarios();
  const auto arrived = arrivals();
  if (arrived.size() < sent.size()) {
    state.SkipWithError(("only " + std::to_string(arrived.size()) + " of " + std::to_string(sent.size()) +
                         " detections reached the cloud double")
                            .c_str());
    return;
  }
  std::vector<double> waits_ms;
  for (const auto& [n, at] : arrived)
    waits_ms.push_back(std::chrono::duration<double, std::milli>(at - sent.at(n)).count());
  state.counters["detect_max_ms"] = *std::max_element(waits_ms.begin(), waits_ms.end());
  state.counters["detect_p50_ms"] = percentile(waits_ms, 0.5);
  state.counters["detect_p90_ms"] = percentile(waits_ms, 0.9);
}

BENCHMARK(BM_Echo)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_EchoProcess)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_EchoWithPoolHop)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_DaemonCachedUrl)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
// A fixed count: behind a backlog a single check may take seconds.
BENCHMARK(BM_DaemonColdUrlBesideFlood)->Iterations(20)->UseRealTime();
BENCHMARK(BM_DaemonColdUrl)->Iterations(200)->UseRealTime();
// A fixed count: behind sends that hold the check threads a single check may take seconds.
BENCHMARK(BM_DaemonColdUrlBesideStalledSends)->Iterations(20)->UseRealTime();
BENCHMARK(BM_DaemonWindow)->Arg(0)->Arg(1)->Iterations(20000)->UseRealTime();
// A detection every 100 ms for 5 s.
BENCHMARK(BM_DaemonDetectionsBesideBusyChecks)->Iterations(50)->UseRealTime();

// --- the soak ------------------------------------------------------------------------------------

std::string status_value(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) {
      std::istringstream words(line.substr(key.size() + 1));
      std::string value;
      words >> value;
      return value;
    }
  return "?";
}

int soak(int seconds) {
  auto& system = the_system();
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> answers{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back([&] {
      const std::string request = request_frame();
      std::string answer;
      const int fd = connect_to(system.daemon_socket());
      while (!stop.load(std::memory_order_relaxed)) {
        round_trip(fd, request, answer);
        answers.fetch_add(1, std::memory_order_relaxed);
      }
      ::close(fd);
    });
  }
  const pid_t pid = system.standin.pid();
  std::cout << "second  answers/s  VmRSS(kB)  Threads" << std::endl;
  std::uint64_t last = 0;
  for (int second = 1; second <= seconds; ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto now = answers.load();
    std::cout << second << "  " << (now - last) << "  " << status_value(pid, "VmRSS") << "  "
              << status_value(pid, "Threads") << std::endl;
    last = now;
  }
  stop = true;
  for (auto& client : clients)
    client.join();
  return 0;
}

int idle(int seconds) {
  const pid_t pid = the_system().standin.pid();
  const double before = process_cpu_us(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double used = process_cpu_us(pid) - before;
  std::cout << "daemon CPU while idle for " << seconds << " s: " << used / 1000 << " ms (" << used / seconds / 1e4
            << "% of one core), threads " << status_value(pid, "Threads") << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--echo-server") return echo_server_main(argv[2]);
  if (argc >= 2 && std::string(argv[1]) == "--real-library") {
    real_library = true;
    std::copy(argv + 2, argv + argc + 1, argv + 1);  // argv[argc] is the null pointer
    --argc;
  }
  try {
    the_system();
  } catch (const std::exception& e) {
    std::cerr << "daemon_nimbusd_bench: the daemon is not serving: " << e.what()
              << (real_library ? " (can libvelinor connect yet? its log lines go to the daemon's log)" : "")
              << std::endl;
    return 1;
  }
  if (argc == 3 && std::string(argv[1]) == "--soak") return soak(std::atoi(argv[2]));
  if (argc == 3 && std::string(argv[1]) == "--idle") return idle(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
