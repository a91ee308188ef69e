// The library as an embedding program drives it, through the C API, against the
// cloud-double program on loopback (HTTP/2, mutual TLS), in one run:
//  1. a cold URL check (every URL new, so the cache misses and the double answers), one
//     caller, against the curl command line sending the same checkURL request (body and
//     header lines copied from what the library sent) to the same double right before
//     (--http2 --parallel --parallel-max 1, its process start and handshake spread over
//     `batch` queries). `vs_curl` is the library's time per check divided by curl's time
//     per query in the same round; `vs_curl_p50` the same for the medians of the single
//     queries' times (curl's own "time_total" of each) (goal: at most 1.2).
//     `library_cpu_us` is the processor time of this process (every thread of the library)
//     per check, `curl_cpu_us` curl's (its process, start and handshake included) per query;
//     `switches_per_check` the context switches of this process's threads per check, each a
//     thread that slept and was woken (or was preempted);
//  2. a cached check (every URL checked once before, so the cache answers) at 1, 4 and 8
//     threads, against the cache benchmark's baseline (BM_BaselineHit: the same URL
//     parsing and MD5 key, then std::unordered_map::find under a std::shared_mutex);
//     compare items_per_second;
//  3. cold checks from 4 threads with a log handler installed at trace level in synchronous
//     mode, first alone, then with the handler making a cold check of its own from a line
//     once every 100 ms: `alone_per_s` and `nested_per_s` are the outer checks answered per
//     second, `slowdown` their ratio (goal: at most 1.5), `failed` the outer checks and
//     `nested_failed` the handler's checks that did not answer 0 (goal: 0).
//
//   build/release/bench/facade_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cloud-double/double_process.h"
#include "url-parser/parsed-uri.h"
#include "url-tools/url-hash.h"
#include "url_hit_baseline.h"
#include "velinor/c_api.h"
#include "velinor/rc.h"
#include "velinor/velinor_iface.h"

namespace {

namespace cv = cloud::velkit;

constexpr int batch = 2000;
const char* const bench_token = "bench-token";

using bench_support::url_count;
using bench_support::url_text;
const std::vector<std::string>& texts() {
  return bench_support::url_texts();
}

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

// User and system processor time of this process or of its waited-for children.
double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The context switches, voluntary and not, of every thread of this process so far.
long long context_switches() {
  long long sum = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        sum += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  closedir(tasks);
  return sum;
}

class environment {
 public:
  // Null, with the reason in `error`, when the environment could not be set up.
  static environment* get(std::string& error) {
    static std::string failure;
    static environment* env = []() -> environment* {
      try {
        static environment instance;
        return &instance;
      } catch (const std::exception& e) {
        failure = e.what();
        return nullptr;
      }
    }();
    error = failure;
    return env;
  }

  cv::velinor_iface& client() { return *client_; }

  // A URL never checked before.
  std::string fresh_url() { return "http://cold.example/page?n=" + std::to_string(++cold_); }

  // curl over `batch` queries; its time per query in seconds, and its processor time per
  // query in `cpu` (seconds).
  // Also gives the median of curl's own time of each query (its "time_total").
  double curl_seconds_per_query(double& cpu, double& p50) {
    const std::string times = dir_.file("times.txt");
    const std::string command =
        "curl --http2 --parallel --parallel-max 1 --silent --show-error --no-progress-meter "
        "--fail --config " +
        dir_.file("urls.cfg") + " > " + times;
    const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("curl failed: " + command);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    cpu = (cpu_seconds(RUSAGE_CHILDREN) - cpu_before) / batch;
    std::vector<double> each;
    std::ifstream in(times);
    for (double t = 0; in >> t;)
      each.push_back(t);
    if (each.size() != static_cast<std::size_t>(batch)) throw std::runtime_error("curl wrote no time per query");
    p50 = median(each);
    return took.count() / batch;
  }

  ~environment() {
    client_->stop();
    client_->release();
  }

 private:
  environment()
      : double_(CLOUD_DOUBLE_PROGRAM, dir_,
                R"({"endpoints": [{"port": @PORT@}], "tokens": [")" + std::string(bench_token) + R"("],
                    "default_url_verdict": {"white": 0, "black": 1},
                    "settings": )" +
                    testing_support::full_remote_settings() + "}") {
    if (!double_.ready()) throw std::runtime_error("the cloud double did not start");
    setenv("VELINOR_ENDPOINTS", double_.endpoints()[0].c_str(), 1);
    setenv("VELINOR_TLS_DIR", double_.tls_dir().c_str(), 1);
    client_ = CreateVelinor("bench", "facade bench", client_platforms::pt_linux, false);
    if (client_ == nullptr) throw std::runtime_error(GetLastVELKITDescription());
    client_->set_log_level(0);
    if (client_->connect() != cv::rc::success) throw std::runtime_error("connect failed");
    cv::check_url_result_iface* result = nullptr;
    if (client_->check_url(fresh_url().c_str(), &result, false) != cv::rc::success)
      throw std::runtime_error("check failed");
    result->release();
    write_curl_config();
  }

  // The body and header lines of the library's checkURL query as the double recorded them,
  // with the double's fixed token.
  void write_curl_config() {
    // The double writes its record on a thread of its own.
    testing_support::eventually([&] { return !double_.records_with("\"path\":\"/ver1/checkURL\"").empty(); });
    nlohmann::json sent;
    for (const auto& line : double_.records_with("\"path\":\"/ver1/checkURL\""))
      sent = nlohmann::json::parse(line);
    if (sent.is_null()) throw std::runtime_error("no checkURL request recorded");
    std::ofstream(dir_.file("body.json"), std::ios::binary) << sent["body"].get<std::string>();
    std::ofstream cfg(dir_.file("urls.cfg"));
    cfg << "cacert = \"" << double_.tls_dir() << "/ca.pem\"\n"
        << "cert = \"" << double_.tls_dir() << "/client.pem\"\n"
        << "key = \"" << double_.tls_dir() << "/client.key\"\n";
    // Every header line the library sent but the bearer token and what curl writes itself.
    for (const auto& pair : sent["headers"]) {
      const std::string name = pair[0].get<std::string>();
      if (name.empty() || name[0] == ':' || name == "authorization" || name == "content-length" ||
          name == "user-agent" || name == "accept-encoding")
        continue;
      cfg << "header = \"" << name << ": " << pair[1].get<std::string>() << "\"\n";
    }
    cfg << "header = \"Authorization: Bearer " << bench_token << "\"\n"
        << "data-binary = \"@" << dir_.file("body.json") << "\"\n"
        << "write-out = \"%{time_total}\\n\"\n";
    const std::string url = double_.endpoints()[0] + "/ver1/checkURL";
    for (int i = 0; i < batch; ++i)
      cfg << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }

  testing_support::scratch_dir dir_;
  testing_support::cloud_double_process double_;
  cv::velinor_iface* client_ = nullptr;
  std::size_t cold_ = 0;
};

// One round: curl over `batch` queries, then as many cold checks through the C API.
void BM_ColdCheckVersusCurl(benchmark::State& state) {
  std::string error;
  auto* found = environment::get(error);
  if (found == nullptr) return state.SkipWithError(error.c_str());
  auto& env = *found;
  double library = 0, curl = 0, library_cpu = 0, curl_cpu = 0, switches = 0, library_p50 = 0, curl_p50 = 0;
  for (auto _ : state) {
    curl = env.curl_seconds_per_query(curl_cpu, curl_p50);
    std::vector<std::string> urls;
    for (int i = 0; i < batch; ++i)
      urls.push_back(env.fresh_url());
    int failed = 0;
    std::vector<double> each;
    each.reserve(urls.size());
    const long long switches_before = context_switches();
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    const auto start = std::chrono::steady_clock::now();
    for (const auto& url : urls) {
      const auto begun = std::chrono::steady_clock::now();
      cv::check_url_result_iface* result = nullptr;
      if (env.client().check_url(url.c_str(), &result, false) == cv::rc::success) {
        result->release();
      } else {
        ++failed;
      }
      each.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    library_p50 = median(each);
    library_cpu = (cpu_seconds(RUSAGE_SELF) - cpu_before) / batch;
    switches = static_cast<double>(context_switches() - switches_before) / batch;
    library = took.count() / batch;
    if (failed != 0) state.SkipWithError("a check failed");
  }
  state.counters["library_us"] = library * 1e6;
  state.counters["curl_us"] = curl * 1e6;
  state.counters["vs_curl"] = library / curl;
  state.counters["library_p50_us"] = library_p50 * 1e6;
  state.counters["curl_p50_us"] = curl_p50 * 1e6;
  state.counters["vs_curl_p50"] = library_p50 / curl_p50;
  state.counters["library_cpu_us"] = library_cpu * 1e6;
  state.counters["curl_cpu_us"] = curl_cpu * 1e6;
  state.counters["switches_per_check"] = switches;
}
BENCHMARK(BM_ColdCheckVersusCurl)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CachedCheckThroughCApi(benchmark::State& state) {
  std::string error;
  auto* found = environment::get(error);
  if (found == nullptr) return state.SkipWithError(error.c_str());
  auto& env = *found;
  static std::once_flag filled;
  std::call_once(filled, [&] {
    for (const auto& text : texts()) {
      cv::check_url_result_iface* result = nullptr;
      if (env.client().check_url(text.c_str(), &result, false) == cv::rc::success) result->release();
    }
  });
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  std::size_t answered = 0;
  for (auto _ : state) {
    cv::check_url_result_iface* result = nullptr;
    if (env.client().check_url(texts()[i++ % url_count].c_str(), &result, false) == cv::rc::success) {
      benchmark::DoNotOptimize(result->verdict());
      result->release();
      ++answered;
    }
  }
  if (static_cast<benchmark::IterationCount>(answered) != state.iterations()) state.SkipWithError("a check failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedCheckThroughCApi)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// A handler that, when `nested` is set, makes a cold check from a line once every 100 ms
// (whichever line of whichever thread comes first after that), as a handler that looks up what
// a line names would.
class nesting_handler final : public cv::log_handler_iface {
 public:
  explicit nesting_handler(environment& env) : env_(env) {}
  void on_log(const char*, qvlog::level) override {
    if (!nested_ || client_ == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;  // the library never calls a handler twice at once
    cv::check_url_result_iface* result = nullptr;
    ++made_;
    if (client_->check_url(env_.fresh_url().c_str(), &result, false) == cv::rc::success) {
      result->release();
    } else {
      ++failed_;
    }
  }
  environment& env_;
  cv::velinor_iface* client_ = nullptr;
  std::atomic<bool> nested_{false};
  std::chrono::steady_clock::time_point last_{};
  std::atomic<int> made_{0};
  std::atomic<int> failed_{0};
};

void BM_TraceHandlerWithNestedChecks(benchmark::State& state) {
  std::string error;
  auto* found = environment::get(error);
  if (found == nullptr) return state.SkipWithError(error.c_str());
  auto& env = *found;
  nesting_handler handler(env);
  cv::velinor_iface* client = CreateVelinor("bench-nested", "facade bench", client_platforms::pt_linux, false);
  if (client == nullptr) return state.SkipWithError(GetLastVELKITDescription());
  client->set_log_handler(&handler);
  client->set_log_level(qvlog::levels::dbg3);
  if (client->connect() != cv::rc::success) {
    client->release();
    return state.SkipWithError("connect failed");
  }
  handler.client_ = client;
  constexpr int threads = 4;
  constexpr auto period = std::chrono::seconds(5);
  // Outer checks answered per second over `period`, and how many failed, with or without
  // nested checks; every URL is new (the service answers each).
  int phase = 0;
  const auto load = [&](bool nested, int& failed) {
    handler.nested_ = nested;
    ++phase;
    std::atomic<int> answered{0};
    std::atomic<int> failures{0};
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + period;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
          const std::string url =
              "http://cold.example/p" + std::to_string(phase) + "/t" + std::to_string(t) + "/" + std::to_string(i);
          cv::check_url_result_iface* result = nullptr;
          if (client->check_url(url.c_str(), &result, false) == cv::rc::success) {
            result->release();
            ++answered;
          } else {
            ++failures;
          }
        }
      });
    for (auto& w : workers)
      w.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    handler.nested_ = false;
    failed = failures.load();
    return answered.load() / took.count();
  };
  double alone = 0, nested = 0;
  int failed_alone = 0, failed_nested = 0;
  for (auto _ : state) {
    alone = load(false, failed_alone);
    nested = load(true, failed_nested);
  }
  client->stop();
  client->reset_log_handler();
  client->release();
  state.counters["alone_per_s"] = alone;
  state.counters["nested_per_s"] = nested;
  state.counters["slowdown"] = alone / nested;
  state.counters["failed"] = failed_alone + failed_nested;
  state.counters["nested_checks"] = handler.made_.load();
  state.counters["nested_failed"] = handler.failed_.load();
}
BENCHMARK(BM_TraceHandlerWithNestedChecks)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The cache benchmark's baseline, without change records.
void BM_BaselineHit(benchmark::State& state) {
  bench_support::baseline_url_hit(state, false);
}
BENCHMARK(BM_BaselineHit)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
