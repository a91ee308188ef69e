// The payload filter with a settings document of one module-and-type entry listing N error
// types and N versions (N = 1,000 and 4,000; the 4,000 document is about 76 KB as the
// service sends it). BM_ApplySettings times copying the document and applying it; compare
// with BM_BaselineCopyDocument, the copy alone. Its counters: peak_bytes, the most memory the
// application held at once beyond what was live before it (counted at operator new),
// and held_bytes, what the filter keeps once applied. BM_Lookup times one error report
// checked against the applied document: a report that is dropped by the last type and
// version listed, and one whose type is not listed (the whole document is searched).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>

#include "dropping_sink.h"
#include "memory_counter.h"
#include "messages/velkit-protocol-error-module.pb.h"
#include "payload-sender/payload-filter.h"

namespace {

namespace fs = cloud::settings;

fs::PayloadFiltersT document(int n) {
  auto entry = std::make_unique<fs::ErrorMessageFilterT>();
  entry->module_name = "scan_engine";
  for (int i = 0; i < n; ++i) {
    entry->error_types.push_back(i);
    entry->module_versions.push_back("1." + std::to_string(i));
  }
  fs::PayloadFiltersT result;
  result.error_message.push_back(std::move(entry));
  return result;
}

std::string report(const std::string& version, int type) {
  ::velkit::protocol::error_module::errors r;
  r.mutable_module_info()->set_name("scan_engine");
  r.mutable_module_info()->set_version(version);
  r.mutable_description()->set_error_type(type);
  return r.SerializeAsString();
}

fs::PayloadFiltersT copy_of(const fs::PayloadFiltersT& source) {
  fs::PayloadFiltersT copy;
  for (const auto& e : source.error_message)
    copy.error_message.push_back(std::make_unique<fs::ErrorMessageFilterT>(*e));
  return copy;
}

void BM_BaselineCopyDocument(benchmark::State& state) {
  const auto source = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto copy = copy_of(source);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_BaselineCopyDocument)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_ApplySettings(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto source = document(n);
  const std::string dropped = report("1." + std::to_string(n - 1), n - 1);
  long peak = 0;
  long held = 0;
  for (auto _ : state) {
    const long before = bench_support::live_bytes();
    bench_support::reset_peak_bytes();
    auto filter = std::make_unique<cloud::velkit::payload_filter>(bench_support::dropping_sublogger());
    filter->apply_settings(copy_of(source));
    // The applied cases are in force: the last type and version listed drop their report.
    if (!filter->filter_error_message(dropped)) state.SkipWithError("the document was not applied");
    peak = std::max(peak, bench_support::peak_bytes() - before);
    held = bench_support::live_bytes() - before;
    filter.reset();
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["held_bytes"] = static_cast<double>(held);
}
BENCHMARK(BM_ApplySettings)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_Lookup(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool listed = state.range(1) != 0;
  cloud::velkit::payload_filter filter(bench_support::dropping_sublogger());
  filter.apply_settings(document(n));
  const std::string data = listed ? report("1." + std::to_string(n - 1), n - 1) : report("1.0", n);
  for (auto _ : state) {
    const bool drop = filter.filter_error_message(data);
    if (drop != listed) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(drop);
  }
}
BENCHMARK(BM_Lookup)->ArgsProduct({{1000, 4000}, {1, 0}})->ArgNames({"n", "listed"});

}  // namespace

BENCHMARK_MAIN();
