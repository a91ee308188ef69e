// What a URL check pays for its keys: parse + hash_url + get_all_parts_hashes of a typical
// URL, against one EVP MD5 of the same bytes (digest fetched once, context reused) in the
// same run. Compare each BM_UrlKeys/<case> line with BM_BaselineMd5/<case>.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "url-parser/parsed-uri.h"
#include "url-tools/url-hash.h"

namespace {

const std::vector<std::string>& urls() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> u;
    u.push_back("http://www.example.com/index.html");
    u.push_back(
        "https://www.shop.example.com/catalog/items/2024/blue/shoes.html?color=blue&size=42&sort=price&page=3&"
        "ref=home");
    std::string long_url = "http://cdn.static.example.net";
    for (int i = 0; long_url.size() < 1700; ++i)
      long_url += "/Segment" + std::to_string(i) + "-" + std::string(120, 'a' + i % 26);
    long_url += "?";
    for (int i = 0; long_url.size() < 2048; ++i)
      long_url += "p" + std::to_string(i) + "=" + std::string(60, 'Q') + "&";
    long_url.resize(2048);
    u.push_back(long_url);
    return u;
  }();
  return all;
}

const char* const names[] = {"short", "5res_5par", "2KB"};

void BM_BaselineMd5(benchmark::State& state) {
  const std::string& url = urls()[state.range(0)];
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex2(context, md5, nullptr);
    EVP_DigestUpdate(context, url.data(), url.size());
    EVP_DigestFinal_ex(context, digest, &size);
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  EVP_MD_CTX_free(context);
  EVP_MD_free(md5);
  state.SetLabel(names[state.range(0)]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * url.size()));
}
BENCHMARK(BM_BaselineMd5)->DenseRange(0, 2);

void BM_UrlKeys(benchmark::State& state) {
  const std::string& url = urls()[state.range(0)];
  std::size_t parts = 0;
  for (auto _ : state) {
    cloud::velkit::url_tools::parsed_uri uri(url);
    uri.parse();
    std::string key = cloud::velkit::url_tools::hash_url(uri);
    auto hashes = cloud::velkit::url_tools::get_all_parts_hashes(uri);
    parts = hashes.size();
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(hashes);
  }
  state.SetLabel(std::string(names[state.range(0)]) + ", " + std::to_string(parts) + " part hashes");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * url.size()));
}
BENCHMARK(BM_UrlKeys)->DenseRange(0, 2);

// The digest work that the key and the part-hash set need whatever the code around it:
// two passes over the hashed bytes and one finalisation per prefix (each from a copy of
// the running context), with the hashed sequence and its prefix ends prepared outside.
void BM_FloorDigests(benchmark::State& state) {
  const std::string& url = urls()[state.range(0)];
  cloud::velkit::url_tools::parsed_uri uri(url);
  uri.parse();
  std::string bytes;
  std::vector<std::size_t> ends;
  bytes = uri.host();  // labels and addresses cost the same here
  ends.push_back(bytes.size());
  for (const auto& r : uri.resources()) {
    bytes += "/" + r;
    ends.push_back(bytes.size());
  }
  for (const auto& p : uri.parameters()) {
    bytes += p;
    ends.push_back(bytes.size());
  }
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD_CTX* running = EVP_MD_CTX_new();
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex2(running, md5, nullptr);
    EVP_DigestUpdate(running, bytes.data(), bytes.size());
    EVP_DigestFinal_ex(running, digest, &size);
    benchmark::DoNotOptimize(digest);
    EVP_DigestInit_ex2(running, md5, nullptr);
    std::size_t fed = 0;
    for (std::size_t k = 0; k < ends.size(); ++k) {
      EVP_DigestUpdate(running, bytes.data() + fed, ends[k] - fed);
      fed = ends[k];
      if (k + 1 < ends.size()) {
        EVP_MD_CTX_copy_ex(copy, running);
        EVP_DigestFinal_ex(copy, digest, &size);
      } else {
        EVP_DigestFinal_ex(running, digest, &size);
      }
      benchmark::DoNotOptimize(digest);
      benchmark::ClobberMemory();
    }
  }
  EVP_MD_CTX_free(copy);
  EVP_MD_CTX_free(running);
  EVP_MD_free(md5);
  state.SetLabel(names[state.range(0)]);
}
BENCHMARK(BM_FloorDigests)->DenseRange(0, 2);

// The parts alone, to see where the time goes.
void BM_ParseOnly(benchmark::State& state) {
  const std::string& url = urls()[state.range(0)];
  for (auto _ : state) {
    cloud::velkit::url_tools::parsed_uri uri(url);
    uri.parse();
    benchmark::DoNotOptimize(uri.host().data());
  }
  state.SetLabel(names[state.range(0)]);
}
BENCHMARK(BM_ParseOnly)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
