// Throughput of the logger when several threads log through it at once. Every record is
// formatted with the library's layout by an appender that then drops the line.
// - BM_LoggerThreads: the baseline is its own single-thread run; "per_thread_vs_1" is each
//   thread's rate divided by the single thread's rate (1.0 means no loss per thread).
// - BM_FourThreadsSync / BM_FourThreadsAsync: 4 threads into one appender shared by a
//   synchronous and an asynchronous logger (blocking policy, queue of 1024); the baseline is
//   the synchronous run and "vs_sync" is the asynchronous rate divided by it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "qvlog/log.h"
#include "qvlog/logger.h"

namespace {

class formatting_appender : public qvlog::appender {
 public:
  formatting_appender() : qvlog::appender("bench") { set_format("%d{%Y-%b-%d %H:%M:%S.%f{6}} [%4p] [%5t] [%c] %m"); }
  void make_append(const qvlog::record& rec) override {
    line_.clear();
    get_formatter()->format(rec, line_);
    benchmark::DoNotOptimize(line_.data());
  }
  void flush() override {}
  bool open() override { return true; }
  void close() override {}

 private:
  std::string line_;  // only touched under the logger's delivery mutex
};

const std::shared_ptr<formatting_appender>& shared_appender() {
  static const auto app = std::make_shared<formatting_appender>();
  return app;
}

std::shared_ptr<qvlog::logger> make_logger(qvlog::log_mode mode) {
  auto l = qvlog::logger::create();
  l->set_level(qvlog::levels::inf);
  l->add_appender(shared_appender());
  l->set_log_mode(mode);
  return l;
}

const std::shared_ptr<qvlog::logger>& shared_logger() {
  static const auto log = make_logger(qvlog::log_mode::sync);
  return log;
}

const std::shared_ptr<qvlog::logger>& async_logger() {
  static const auto log = make_logger(qvlog::log_mode::async);
  return log;
}

// Logs through `log` for as long as the benchmark runs; returns this thread's rate.
double log_loop(benchmark::State& state, qvlog::logger& log) {
  const auto sub = log.get_sublogger("connector");
  int value = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    QVLOG(sub, qvlog::levels::inf) << "query finished in " << ++value << " ms";
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(state.iterations()) / seconds;
}

std::atomic<double> single_thread_rate{0};

void BM_LoggerThreads(benchmark::State& state) {
  const double rate = log_loop(state, *shared_logger());
  if (state.threads() == 1) single_thread_rate = rate;
  const double baseline = single_thread_rate.load();
  state.counters["per_thread_rate"] = benchmark::Counter(rate, benchmark::Counter::kAvgThreads);
  state.counters["per_thread_vs_1"] =
      benchmark::Counter(baseline > 0 ? rate / baseline : 0, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_LoggerThreads)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

std::atomic<double> sync_rate{0};

void BM_FourThreadsSync(benchmark::State& state) {
  const double rate = log_loop(state, *shared_logger());
  sync_rate = rate;
  state.counters["per_thread_rate"] = benchmark::Counter(rate, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_FourThreadsSync)->Threads(4)->UseRealTime();

void BM_FourThreadsAsync(benchmark::State& state) {
  const double rate = log_loop(state, *async_logger());
  const double baseline = sync_rate.load();
  state.counters["per_thread_rate"] = benchmark::Counter(rate, benchmark::Counter::kAvgThreads);
  state.counters["vs_sync"] = benchmark::Counter(baseline > 0 ? rate / baseline : 0, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_FourThreadsAsync)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
