// URL password redaction at scale: redacting N URLs one by one, one text that holds N URLs
// (a list, N "https://" in a row, and a chain of N passwords each uncovering the one before
// it), and the debug rendering of a received settings document with N endpoints (every URL
// redacted, then the document rendered) beside the bare rendering of the same document. All must grow linearly: the
// time per URL stays flat from 1,000 to 32,000 URLs (the fitted complexity is printed).
#include <benchmark/benchmark.h>
#include <flatbuffers/minireflect.h>

#include <string>
#include <vector>

#include "common/urls.h"
#include "settings/settings-store.h"

namespace {

namespace fs = cloud::settings;

std::vector<std::string> urls_with_passwords(std::size_t n) {
  std::vector<std::string> urls;
  urls.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    urls.push_back("https://user" + std::to_string(i) + ":pa;ss,\"w" + std::to_string(i) + "@host" + std::to_string(i) +
                   ".example:443");
  return urls;
}

fs::RemoteSettingsT document(std::size_t n) {
  fs::RemoteSettingsT remote;
  remote.connection = std::make_unique<fs::ConnectionT>();
  remote.connection->endpoints = urls_with_passwords(n);
  return remote;
}

void BM_RedactEachUrl(benchmark::State& state) {
  const auto urls = urls_with_passwords(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::size_t total = 0;
    for (const auto& url : urls)
      total += cloud::velkit::urls::redact_password(url).size();
    benchmark::DoNotOptimize(total);
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RedactEachUrl)->RangeMultiplier(2)->Range(1000, 32000)->Complexity(benchmark::oN);

// One text holding N URLs with passwords, separated by ", ", each with a URL in its query.
void BM_RedactEveryUrlOfAList(benchmark::State& state) {
  std::string text;
  for (const auto& url : urls_with_passwords(static_cast<std::size_t>(state.range(0))))
    text += url + "/?next=https://u:pw@h.example/, ";
  for (auto _ : state) {
    auto redacted = cloud::velkit::urls::redact_passwords(text);
    benchmark::DoNotOptimize(redacted);
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RedactEveryUrlOfAList)->RangeMultiplier(2)->Range(1000, 32000)->Complexity(benchmark::oN);

// N times "https://" and "u:" in a row, then one "@": every scheme and every ":" starts a
// URL whose authority or password runs to the end.
void BM_RedactRepeatedSchemes(benchmark::State& state) {
  std::string text;
  for (std::int64_t i = 0; i < state.range(0); ++i)
    text += "https://u:";
  text += "@h";
  for (auto _ : state) {
    auto redacted = cloud::velkit::urls::redact_passwords(text);
    benchmark::DoNotOptimize(redacted);
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RedactRepeatedSchemes)->RangeMultiplier(2)->Range(1000, 32000)->Complexity(benchmark::oN);

// N times ":?a", then "@h": each password hidden uncovers the one before it (its "?" ended
// that one), so the printed form is reached by closing over the whole chain.
void BM_RedactUncoveredChain(benchmark::State& state) {
  std::string text = "u";
  for (std::int64_t i = 0; i < state.range(0); ++i)
    text += ":?a";
  text += "@h";
  for (auto _ : state) {
    auto redacted = cloud::velkit::urls::redact_passwords(text);
    benchmark::DoNotOptimize(redacted);
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RedactUncoveredChain)->RangeMultiplier(2)->Range(1000, 32000)->Complexity(benchmark::oN);

// The baseline: the same document rendered as it is, nothing redacted.
void BM_BaselineRenderDocument(benchmark::State& state) {
  auto remote = document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    flatbuffers::FlatBufferBuilder fbb(1024);
    fbb.Finish(fs::RemoteSettings::Pack(fbb, &remote));
    auto text = flatbuffers::FlatBufferToString(fbb.GetBufferPointer(), fs::RemoteSettingsTypeTable());
    benchmark::DoNotOptimize(text);
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BaselineRenderDocument)->RangeMultiplier(2)->Range(1000, 32000)->Complexity(benchmark::oN);

void BM_LoggableRendering(benchmark::State& state) {
  auto remote = document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto text = cloud::velkit::settings_store::loggable_rendering(remote);
    benchmark::DoNotOptimize(text);
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoggableRendering)->RangeMultiplier(2)->Range(1000, 32000)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
