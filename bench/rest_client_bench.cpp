// The REST client against the cloud double on loopback (HTTP/2, mutual TLS), beside the curl
// command line sending the same bodies with the same header lines to the same double in the
// same round.
//
// BM_RestClientVersusCurl: check-URL queries per second with 1 and 32 callers. curl runs
// `batch` transfers (--http2 --parallel, at most 1 or 32 at once over one connection) and,
// right after, a no-op run of the same command with a single transfer; the no-op's time (the
// process start, the TLS handshake, one query) is subtracted, so `curl_qps` is the rate of
// curl's transfers alone. The client's requester is fresh each round and its cold start is
// untimed: `connections` is the TLS connections it opened for the callers' first concurrent
// queries (curl opens 1), then the timed batch runs on the warm requester. `vs_curl` is the
// client's rate divided by curl's; take the median over repetitions.
//
// BM_WorkerCpuPerQuery: one caller sending a query every `interval_us` (0: back to back);
// `worker_cpu_us` is the processor time of the requester's worker thread per query (from
// the kernel's per-thread schedstat) and `curl_cpu_us` curl's per transfer (its batch minus
// its no-op run, user and system time), measured in the same round.
//
//   build/release/bench/rest_client_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture/capturing_sink.h"
#include "cloud-double/server.h"
#include "pki/test_pki.h"
#include "rest-client/libcurl-wrapper/requester.h"
#include "rest-client/query/query.h"
#include "rest-client/rest-client.h"
#include "settings/settings.h"

namespace {

namespace velkit = cloud::velkit;
using requester_t = velkit::http::libcurl_requester;
using client_t = velkit::rest_client<requester_t>;

constexpr int batch = 2000;
const char* const bench_token = "bench-token";
const char* const checked_url = "http://example.com/some/path?q=1";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// User and system time of the waited-for children (curl and its shell), in seconds.
double children_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Processor time of the requester's worker thread ("rest-requester"), in seconds.
double worker_cpu() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != "rest-requester") continue;
    long long on_cpu_ns = 0;
    std::ifstream(task.path() / "schedstat") >> on_cpu_ns;
    return static_cast<double>(on_cpu_ns) / 1e9;
  }
  throw std::runtime_error("no rest-requester thread");
}

struct curl_figures {
  double qps = 0;     // transfers per second, the no-op run subtracted
  double cpu_s = 0;   // processor time per transfer, the no-op run subtracted
  double noop_s = 0;  // the no-op run's wall time
};

class environment {
 public:
  static environment& get() {
    static environment env;
    return env;
  }

  client_t& client() { return client_; }
  cloud_double::server& server() { return server_; }

  std::shared_ptr<velkit::check_url_query> query() const {
    return std::make_shared<velkit::check_url_query>("checkURL", velkit::method_enum::post, velkit::version_enum::ver1,
                                                     true, velkit::check_url_request_data(checked_url, {}, ""));
  }

  // A fresh requester in the client: its first queries open its connections.
  void fresh_requester() {
    client_.exchange_requester(std::make_unique<requester_t>(
        log_, ssl_,
        std::make_unique<velkit::easy_handle_factory<velkit::easy_handle<velkit::libcurl_easy_handle_traits>>>(),
        std::make_unique<velkit::multi_handle<velkit::libcurl_multi_handle_traits>>(metric_), metric_));
  }

  // curl over `batch` transfers, then over one, with at most `parallel` at once.
  curl_figures run_curl(int parallel) {
    const auto run = [&](const char* config, double& wall, double& cpu) {
      const std::string command = "curl --http2 --parallel --parallel-max " + std::to_string(parallel) +
                                  " --silent --show-error --no-progress-meter --fail --config " +
                                  (dir_ / config).string() + " > /dev/null";
      const double cpu_before = children_cpu();
      const auto start = std::chrono::steady_clock::now();
      if (std::system(command.c_str()) != 0) throw std::runtime_error("curl failed: " + command);
      wall = seconds_since(start);
      cpu = children_cpu() - cpu_before;
    };
    double batch_wall = 0, batch_cpu = 0, noop_wall = 0, noop_cpu = 0;
    run("urls.cfg", batch_wall, batch_cpu);
    run("one-url.cfg", noop_wall, noop_cpu);
    return {(batch - 1) / (batch_wall - noop_wall), (batch_cpu - noop_cpu) / (batch - 1), noop_wall};
  }

  ~environment() {
    client_.exchange_requester(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  environment()
      : pki_(testing_support::pki::shared()),
        dir_(std::filesystem::temp_directory_path() / ("rest-bench-" + std::to_string(::getpid()))),
        server_(options()),
        sink_(testing_support::capturing_sink::create(qvlog::levels::err)),
        log_(sink_->sublogger("rest")),
        settings_log_(sink_->sublogger("settings")),
        settings_(std::make_shared<velkit::settings>(settings_log_)),
        metric_(std::make_shared<velkit::rest_metric>()),
        client_(log_, settings_, metric_) {
    // Tens of thousands of queries: the double counts them but keeps none.
    server_.recording().set_retention(false);
    server_.behaviour().add_token(bench_token, std::chrono::hours(24));
    settings_->modify<cloud::settings::AuthTokenT>([](auto& t) { t.token = bench_token; });
    client_.set_endpoint(server_.url());
    ssl_.ca_certificates = {pki_.ca.cert_pem};
    ssl_.client_certificate = pki_.client.cert_pem;
    ssl_.client_key = pki_.client.key_pem;
    ssl_.client_fingerprint = pki_.fingerprint;
    fresh_requester();
    write_curl_config("urls.cfg", batch);
    write_curl_config("one-url.cfg", 1);
  }

  cloud_double::server_options options() const {
    cloud_double::server_options o;
    o.tls = cloud_double::material_from(pki_);
    return o;
  }

  // The same body and header lines as the REST client sends, for `count` URLs.
  void write_curl_config(const char* name, int count) {
    testing_support::pki::write_tls_dir(pki_, dir_, {.with_server_files = false});
    const std::string body = query()->payload();
    std::ofstream(dir_ / "body.json", std::ios::binary) << body;
    std::ofstream cfg(dir_ / name);
    cfg << "cacert = \"" << (dir_ / "ca.pem").string() << "\"\n"
        << "cert = \"" << (dir_ / "client.pem").string() << "\"\n"
        << "key = \"" << (dir_ / "client.key").string() << "\"\n"
        << "header = \"Accept: application/json\"\n"
        << "header = \"Content-Type: application/json\"\n"
        << "header = \"charset: utf-8\"\n"
        << "header = \"Authorization: Bearer " << bench_token << "\"\n"
        << "data-binary = \"@" << (dir_ / "body.json").string() << "\"\n";
    const std::string url = server_.url() + "/ver1/checkURL";
    for (int i = 0; i < count; ++i)
      cfg << "url = \"" << url << "\"\n";
  }

  const testing_support::pki::test_pki& pki_;
  std::filesystem::path dir_;
  cloud_double::server server_;
  std::shared_ptr<testing_support::capturing_sink> sink_;
  qvlog::sublogger log_;
  qvlog::sublogger settings_log_;
  std::shared_ptr<velkit::settings> settings_;
  std::shared_ptr<velkit::rest_metric> metric_;
  cloud::settings::SSLT ssl_;
  client_t client_;
};

// `callers` threads sending `per_caller` queries each; the time it took.
double send_concurrently(environment& env, int callers, int per_caller) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&env, per_caller] {
      for (int i = 0; i < per_caller; ++i)
        env.client().send(env.query());
    });
  }
  for (auto& t : threads)
    t.join();
  return seconds_since(start);
}

void BM_RestClientVersusCurl(benchmark::State& state) {
  auto& env = environment::get();
  const int callers = static_cast<int>(state.range(0));
  double rest_rate = 0, connections = 0;
  curl_figures curl;
  for (auto _ : state) {
    curl = env.run_curl(callers);
    state.PauseTiming();
    env.fresh_requester();
    const std::size_t before = env.server().recording().connection_count();
    send_concurrently(env, callers, 1);  // the cold start, untimed
    connections = static_cast<double>(env.server().recording().connection_count() - before);
    state.ResumeTiming();
    const int per_caller = batch / callers;
    rest_rate = per_caller * callers / send_concurrently(env, callers, per_caller);
  }
  state.counters["rest_client_qps"] = rest_rate;
  state.counters["curl_qps"] = curl.qps;
  state.counters["vs_curl"] = rest_rate / curl.qps;
  state.counters["connections"] = connections;
  state.counters["curl_noop_ms"] = curl.noop_s * 1e3;
}
BENCHMARK(BM_RestClientVersusCurl)
    ->ArgName("callers")
    ->Arg(1)
    ->Arg(32)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_WorkerCpuPerQuery(benchmark::State& state) {
  auto& env = environment::get();
  const auto interval = std::chrono::microseconds(state.range(0));
  const int queries = interval.count() == 0 ? batch : 400;
  double worker_cpu_s = 0;
  curl_figures curl;
  for (auto _ : state) {
    curl = env.run_curl(1);
    env.client().send(env.query());  // the connection stands
    const double cpu_before = worker_cpu();
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < queries; ++i) {
      std::this_thread::sleep_until(next);
      env.client().send(env.query());
      next += interval;
    }
    worker_cpu_s = (worker_cpu() - cpu_before) / queries;
  }
  state.counters["worker_cpu_us"] = worker_cpu_s * 1e6;
  state.counters["curl_cpu_us"] = curl.cpu_s * 1e6;
  state.counters["vs_curl_cpu"] = worker_cpu_s / curl.cpu_s;
}
BENCHMARK(BM_WorkerCpuPerQuery)
    ->ArgName("interval_us")
    ->Arg(0)
    ->Arg(200)
    ->Arg(1400)
    ->Arg(5000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
