// The cost of reading a settings table through the hub: get<CheckT>() and get<ConnectionT>()
// (snapshot look-up, null checks, copy) against a plain copy of the same table without the
// hub. Compare each BM_Get* line with the BM_Baseline* line of the same table, and the
// 4-thread lines with the 1-thread lines (items/s: readers must scale). BM_SharedLockCopy*
// is the earlier read path (a copy under a shared lock of one boost::shared_mutex), kept as
// the figure the snapshot read is measured against.
#include <benchmark/benchmark.h>

#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <cstdlib>
#include <memory>

#include "qvlog/sink.h"
#include "settings/settings.h"

namespace {

namespace fs = cloud::settings;

class dropping_sink : public qvlog::sink, public std::enable_shared_from_this<dropping_sink> {
 public:
  dropping_sink() : qvlog::sink("", std::make_shared<qvlog::category_settings>(3)) {}
  void push_record(std::unique_ptr<qvlog::record>&&) const override {}
};

cloud::velkit::settings& hub() {
  static const auto root = std::make_shared<dropping_sink>();
  static const qvlog::sublogger log("settings", std::make_shared<qvlog::category_settings>(0), root);
  static const auto instance = [] {
    // The defaults do not depend on the machine: no TLS material, placeholder endpoints.
    ::setenv("VELINOR_TLS_DIR", "/", 1);  // a folder without TLS files
    ::unsetenv("VELINOR_ENDPOINTS");
    return std::make_shared<cloud::velkit::settings>(log);
  }();
  return *instance;
}

void BM_BaselineCopyCheckT(benchmark::State& state) {
  const auto source = hub().get<fs::CheckT>();
  for (auto _ : state) {
    fs::CheckT copy;
    copy.check_url = std::make_unique<fs::CheckUrlT>(*source.check_url);
    copy.check_file = std::make_unique<fs::CheckFileT>(*source.check_file);
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
// With 4 threads, the copy alone shows how far this machine lets 4 readers scale.
BENCHMARK(BM_BaselineCopyCheckT)->UseRealTime();
BENCHMARK(BM_BaselineCopyCheckT)->Threads(4)->UseRealTime();

void BM_GetCheckT(benchmark::State& state) {
  auto& h = hub();
  for (auto _ : state) {
    auto copy = h.get<fs::CheckT>();
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetCheckT)->UseRealTime();
BENCHMARK(BM_GetCheckT)->Threads(4)->UseRealTime();

boost::shared_mutex shared_mutex;

void BM_SharedLockCopyCheckT(benchmark::State& state) {
  static const auto source = hub().get<fs::CheckT>();
  for (auto _ : state) {
    boost::shared_lock<boost::shared_mutex> lock(shared_mutex);
    fs::CheckT copy;
    copy.check_url = std::make_unique<fs::CheckUrlT>(*source.check_url);
    copy.check_file = std::make_unique<fs::CheckFileT>(*source.check_file);
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedLockCopyCheckT)->UseRealTime();
BENCHMARK(BM_SharedLockCopyCheckT)->Threads(4)->UseRealTime();

void BM_BaselineCopyConnectionT(benchmark::State& state) {
  const auto source = hub().get<fs::ConnectionT>();
  for (auto _ : state) {
    fs::ConnectionT copy = source;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_BaselineCopyConnectionT);

void BM_GetConnectionT(benchmark::State& state) {
  auto& h = hub();
  for (auto _ : state) {
    auto copy = h.get<fs::ConnectionT>();
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetConnectionT)->UseRealTime();
BENCHMARK(BM_GetConnectionT)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
