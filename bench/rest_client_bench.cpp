// Check-URL queries per second through rest_client, with 1 and 32 callers, against the cloud
// double on loopback (HTTP/2, mutual TLS). The baseline is the curl command line sending the
// same bodies with the same header lines to the same double right before (--http2
// --parallel, at most 1 or 32 transfers at once over one connection; its process start and
// handshake are spread over `batch` queries). `vs_curl` is rest_client's rate divided by
// curl's in the same round; take the median over repetitions.
//
//   build/release/bench/rest_client_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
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

class environment {
 public:
  static environment& get() {
    static environment env;
    return env;
  }

  client_t& client() { return client_; }

  std::shared_ptr<velkit::check_url_query> query() const {
    return std::make_shared<velkit::check_url_query>("checkURL", velkit::method_enum::post, velkit::version_enum::ver1,
                                                     true, velkit::check_url_request_data(checked_url, {}, ""));
  }

  // Runs curl once over `batch` queries; its rate in queries per second.
  double run_curl(int parallel) {
    const std::string command = "curl --http2 --parallel --parallel-max " + std::to_string(parallel) +
                                " --silent --show-error --no-progress-meter --fail --config " +
                                (dir_ / "urls.cfg").string() + " > /dev/null";
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("curl failed: " + command);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return batch / took.count();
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
    cloud::settings::SSLT ssl;
    ssl.ca_certificates = {pki_.ca.cert_pem};
    ssl.client_certificate = pki_.client.cert_pem;
    ssl.client_key = pki_.client.key_pem;
    ssl.client_fingerprint = pki_.fingerprint;
    client_.exchange_requester(std::make_unique<requester_t>(
        log_, ssl,
        std::make_unique<velkit::easy_handle_factory<velkit::easy_handle<velkit::libcurl_easy_handle_traits>>>(),
        std::make_unique<velkit::multi_handle<velkit::libcurl_multi_handle_traits>>(metric_), metric_));
    write_curl_config();
  }

  cloud_double::server_options options() const {
    cloud_double::server_options o;
    o.tls = cloud_double::material_from(pki_);
    return o;
  }

  // The same body and header lines as the REST client sends, for `batch` URLs.
  void write_curl_config() {
    testing_support::pki::write_tls_dir(pki_, dir_, {.with_server_files = false});
    const std::string body = query()->payload();
    std::ofstream(dir_ / "body.json", std::ios::binary) << body;
    std::ofstream cfg(dir_ / "urls.cfg");
    cfg << "cacert = \"" << (dir_ / "ca.pem").string() << "\"\n"
        << "cert = \"" << (dir_ / "client.pem").string() << "\"\n"
        << "key = \"" << (dir_ / "client.key").string() << "\"\n"
        << "header = \"Accept: application/json\"\n"
        << "header = \"Content-Type: application/json\"\n"
        << "header = \"charset: utf-8\"\n"
        << "header = \"Authorization: Bearer " << bench_token << "\"\n"
        << "data-binary = \"@" << (dir_ / "body.json").string() << "\"\n";
    const std::string url = server_.url() + "/ver1/checkURL";
    for (int i = 0; i < batch; ++i)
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
  client_t client_;
};

// One round: the curl command line over `batch` queries, then rest_client over as many with
// `callers` threads; adjacent runs, so the machine's load drifts little between the two.
void BM_RestClientVersusCurl(benchmark::State& state) {
  auto& env = environment::get();
  const int callers = static_cast<int>(state.range(0));
  double rest_rate = 0, curl_rate = 0;
  for (auto _ : state) {
    curl_rate = env.run_curl(callers);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&env, callers] {
        for (int i = 0; i < batch / callers; ++i)
          env.client().send(env.query());
      });
    }
    for (auto& t : threads)
      t.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    rest_rate = (batch / callers) * callers / took.count();
  }
  state.counters["rest_client_qps"] = rest_rate;
  state.counters["curl_qps"] = curl_rate;
  state.counters["vs_curl"] = rest_rate / curl_rate;
}
BENCHMARK(BM_RestClientVersusCurl)
    ->ArgName("callers")
    ->Arg(1)
    ->Arg(32)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
