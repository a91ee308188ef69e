// The daemon's process log. A suppressed statement should cost the threshold test alone:
// baseline is one relaxed atomic load and compare. A written line into a file logger on
// /dev/null is measured against one plain write() of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "cf_log.h"

namespace {

std::atomic<int> baseline_threshold{cf_log_error};

void BM_BaselineThresholdCompare(benchmark::State& state) {
  int written = 0;
  for (auto _ : state) {
    if (baseline_threshold.load(std::memory_order_relaxed) <= cf_log_debug) ++written;
    benchmark::DoNotOptimize(written);
  }
}
BENCHMARK(BM_BaselineThresholdCompare);

void BM_SuppressedStatement(benchmark::State& state) {
  cf_log_threshold = cf_log_error;
  for (auto _ : state)
    CF_LOG(cf_log_debug) << "suppressed " << 42;
}
BENCHMARK(BM_SuppressedStatement);

const std::string text = "Client 0x2a: check_url: http://example.test/path done";

void BM_BaselinePlainWrite(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::string line = "2026-Mar-05 14:07:09 [1234] Debug: " + text + "\n";
  for (auto _ : state)
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
}
BENCHMARK(BM_BaselinePlainWrite)->Threads(1)->Threads(4)->UseRealTime();

void BM_FileLogLine(benchmark::State& state) {
  if (state.thread_index() == 0) {
    qv::Log setting;
    setting.set_type(qv::Log::FILE);
    setting.set_path("/dev/null");
    cf_log_threshold = cf_log_debug;
    cf_log_set(cf_log_factory(setting, nullptr, nullptr));
  }
  for (auto _ : state)
    CF_LOG(cf_log_debug) << text;
}
BENCHMARK(BM_FileLogLine)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
