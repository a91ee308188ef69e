// A running settings hub, a one-thread task pool (so tasks run in the order they were
// posted, and `drain()` waits for every task posted so far) and the capture of every log
// line, for the tests of the result caches.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cache/cache-impl.h"
#include "capture/capturing_sink.h"
#include "messages/velkit-protocol-client-statistics.pb.h"
#include "settings/settings.h"
#include "task-pool/task-pool.h"
#include "url-parser/parsed-uri.h"
#include "url-tools/url-hash.h"

namespace cache_testing {

namespace fs = cloud::settings;
using strings = std::vector<std::string>;

// The defaults do not depend on the machine: no TLS material, placeholder endpoints.
struct default_environment {
  default_environment() {
    ::setenv("VELINOR_TLS_DIR", "/", 1);  // a folder without TLS files
    ::unsetenv("VELINOR_ENDPOINTS");
  }
};

class cache_test : public ::testing::Test {
 protected:
  // Texts of one category's records, without their "file(line) " prefix.
  strings texts(const std::string& category) const {
    strings result;
    for (const auto& record : cap_->records())
      if (record.category == category) result.push_back(testing_support::strip_source_prefix(record.text));
    return result;
  }
  bool logged(const std::string& category, const std::string& text) const {
    for (const auto& t : texts(category))
      if (t == text) return true;
    return false;
  }
  // Every task posted so far (by the test's thread) has run.
  void drain() {
    pool_.post_async_task([] {}, "drain")->future().get();
  }

  void set_url_sizes(std::uint64_t max, std::uint64_t target, std::uint64_t max_modified) {
    hub_->modify<fs::CacheURLT>([&](fs::CacheURLT& t) {
      t.max_size = max;
      t.target_size = target;
      t.max_modified_urls = max_modified;
    });
  }
  void set_detect_sizes(std::uint64_t max, std::uint64_t target) {
    hub_->modify<fs::CacheDetectsT>([&](fs::CacheDetectsT& t) {
      t.max_size = max;
      t.target_size = target;
    });
  }
  template <typename Change>
  void change_cache_table(Change&& change) {
    hub_->modify<fs::CacheT>(std::forward<Change>(change));
  }

  std::shared_ptr<cloud::velkit::url_cache_impl> url_cache() {
    return std::make_shared<cloud::velkit::url_cache_impl>(url_log_, hub_, pool_);
  }
  std::shared_ptr<cloud::velkit::detects_cache_impl> detects_cache() {
    return std::make_shared<cloud::velkit::detects_cache_impl>(detect_log_, hub_, pool_);
  }

  default_environment environment_;
  std::shared_ptr<testing_support::capturing_sink> cap_ = testing_support::capturing_sink::create();
  qvlog::sublogger settings_log_ = cap_->sublogger("settings");
  qvlog::sublogger pool_log_ = cap_->sublogger("task_pool");
  qvlog::sublogger url_log_ = cap_->sublogger("url_cache");
  qvlog::sublogger detect_log_ = cap_->sublogger("detect_cache");
  std::shared_ptr<cloud::velkit::settings> hub_ = std::make_shared<cloud::velkit::settings>(settings_log_);
  cloud::velkit::task_pool pool_{pool_log_, 1};
};

inline cloud::velkit::url_tools::parsed_uri parse(const std::string& text) {
  cloud::velkit::url_tools::parsed_uri uri(text);
  uri.parse();
  return uri;
}

inline std::string key_of(const std::string& url) {
  return cloud::velkit::url_tools::hash_url(parse(url));
}

inline cloud::velkit::url_tools::url_digest digest_of(const std::string& url) {
  return cloud::velkit::url_tools::digest_url(parse(url));
}

// "access" and "hit" of a cache metric since the last collection (collecting resets them).
struct counts {
  std::uint64_t access = 0;
  std::uint64_t hit = 0;
  bool operator==(const counts&) const = default;
};
inline counts collect(cloud::velkit::statistic::metric_iface& metric) {
  counts result;
  const auto report = metric.collect();
  for (const auto& h : report.hit_counters()) {
    if (h.name() == "access") result.access = h.hit();
    if (h.name() == "hit") result.hit = h.hit();
  }
  return result;
}
inline std::ostream& operator<<(std::ostream& out, const counts& c) {
  return out << "{access " << c.access << ", hit " << c.hit << "}";
}

}  // namespace cache_testing
