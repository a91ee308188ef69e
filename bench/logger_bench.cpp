// Throughput of the logger when several threads log through it at once. Every record is
// formatted with the library's layout by an appender that then drops the line. The
// baseline is the single-thread run of the same benchmark: "per_thread_vs_1" is each
// thread's rate divided by the single thread's rate (1.0 means no loss per thread).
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

const std::shared_ptr<qvlog::logger>& shared_logger() {
  static const auto log = [] {
    auto l = qvlog::logger::create();
    l->set_level(qvlog::levels::inf);
    l->add_appender(std::make_shared<formatting_appender>());
    return l;
  }();
  return log;
}

std::atomic<double> single_thread_rate{0};

void BM_LoggerThreads(benchmark::State& state) {
  const auto sub = shared_logger()->get_sublogger("connector");
  int value = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    QVLOG(sub, qvlog::levels::inf) << "query finished in " << ++value << " ms";
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(state.iterations()) / seconds;
  if (state.threads() == 1) single_thread_rate = rate;
  const double baseline = single_thread_rate.load();
  state.counters["per_thread_rate"] = benchmark::Counter(rate, benchmark::Counter::kAvgThreads);
  state.counters["per_thread_vs_1"] =
      benchmark::Counter(baseline > 0 ? rate / baseline : 0, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_LoggerThreads)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
