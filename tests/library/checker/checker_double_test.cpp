// The checkers composed as the library composes them (caches, adaptive time-out, the real
// connector logged in to the cloud double, the factories), checked end to end: answers
// cached and served without a query, the late reply cached when the HTTP wait ends, and the
// diff poll keeping the URL cache consistent with the service.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "cache/cache-impl.h"
#include "checker/detects-checker.h"
#include "checker/url-checker.h"
#include "connector/connector.h"
#include "rest_connector_fixture.h"
#include "url-parser/parsed-uri.h"
#include "url-tools/url-hash.h"
#include "wait_for.h"

namespace connector_test {
namespace {

using namespace std::chrono_literals;
using testing_support::wait_for;

// The connector opens no WebSocket channel here.
struct no_channel {
  void subscribe(const std::string&) {}
  void unsubscribe() {}
};

// Long enough for a late reply that the test lets go after some other event to arrive
// within the HTTP wait on a busy machine.
constexpr std::uint32_t http_timeout_ms = 6000;
// The adaptive time-out of every query that a test does not shorten: generous, so that a
// busy machine does not turn an answer into the time-out error.
constexpr std::int32_t generous_adaptive_timeout_ms = 60000;

fs::RemoteSettingsT served(const std::string& endpoint, std::uint32_t check_diff_period_ms) {
  fs::RemoteSettingsT r;
  r.connection = std::make_unique<fs::ConnectionT>();
  r.connection->endpoints = {endpoint};
  r.connection->http_timeout_ms = http_timeout_ms;
  r.check = std::make_unique<fs::CheckT>();
  r.check->check_url = std::make_unique<fs::CheckUrlT>();
  r.check->check_file = std::make_unique<fs::CheckFileT>();
  r.timer = std::make_unique<fs::TimerT>();
  r.timer->check_diff_period_ms = check_diff_period_ms;
  r.cache = std::make_unique<fs::CacheT>();
  r.cache->enabled_url_types = std::make_unique<fs::CacheEnabledURLTypesT>();
  r.cache->enabled_detects_types = std::make_unique<fs::CacheEnabledDetectsTypesT>();
  r.payload = std::make_unique<fs::PayloadT>();
  r.payload_filters = std::make_unique<fs::PayloadFiltersT>();
  r.statistics = std::make_unique<fs::StatisticsT>();
  r.websocket = std::make_unique<fs::WebSocketT>();
  r.adaptive_timeout_params = std::make_unique<fs::AdaptiveTimeoutParamsT>();
  r.adaptive_timeout_params->max_timeout_ms = generous_adaptive_timeout_ms;
  return r;
}

velkit::url_tools::parsed_uri parse(const std::string& text) {
  velkit::url_tools::parsed_uri uri(text);
  uri.parse();
  return uri;
}

class CheckersAgainstDouble : public double_fixture {
 protected:
  // The service's settings carry the diff period; the connector loads them at connect.
  void start(std::uint32_t check_diff_period_ms) {
    server_.behaviour().set_remote_settings(served(server_.url(), check_diff_period_ms));
    settings_->modify<fs::ConnectionT>([&](fs::ConnectionT& t) { t.endpoints = {server_.url()}; });
    settings_->modify<fs::AdaptiveTimeoutT>(
        [](fs::AdaptiveTimeoutT& t) { t.timeout_ms = generous_adaptive_timeout_ms; });
    connector_ = velkit::make_connector(log_, settings_, adaptive_, std::make_shared<no_channel>(), client_, timers_);
    url_cache_ = velkit::create_url_cache(url_cache_log_, settings_, pool_);
    detect_cache_ = velkit::create_detects_cache(detect_cache_log_, settings_, pool_);
    detects_ = velkit::create_detects_checker(detect_log_, connector_, detect_cache_, settings_, pool_);
    urls_ = velkit::create_url_checker(url_log_, connector_, url_cache_, settings_, pool_);
    connector_->run();
    connector_->connect();
    ASSERT_TRUE(logged("connector.h", "client connected to endpoint " + server_.url()));
  }
  ~CheckersAgainstDouble() override {
    urls_.reset();
    detects_.reset();
    server_.stop();
    if (connector_) connector_->stop();
  }

  std::size_t requests(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server_.recording().requests())
      n += r.req.path == "/ver1/" + path;
    return n;
  }
  std::vector<std::string> diff_bodies() {
    std::vector<std::string> out;
    for (const auto& r : server_.recording().requests())
      if (r.req.path == "/ver1/checkDiff") out.push_back(r.req.body);
    return out;
  }
  std::size_t count(const std::string& file, const std::string& line) const {
    const auto all = lines_of(file);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }
  velkit::check_url_result_value check_url(const std::string& url) { return urls_->check(url, false, ""); }

  qvlog::sublogger url_log_ = sink_->sublogger("url_checker");
  qvlog::sublogger detect_log_ = sink_->sublogger("detect_checker");
  qvlog::sublogger url_cache_log_ = sink_->sublogger("url_cache");
  qvlog::sublogger detect_cache_log_ = sink_->sublogger("detect_cache");
  velkit::task_pool timers_{log_, 2};
  velkit::task_pool pool_{log_, 2};
  std::shared_ptr<adaptive_t> adaptive_ = std::make_shared<adaptive_t>(log_, settings_, pool_);
  std::shared_ptr<client_t> client_ =
      std::make_shared<client_t>(log_, settings_, std::make_shared<velkit::rest_metric>());
  std::shared_ptr<velkit::connector_iface> connector_;
  std::shared_ptr<velkit::url_cache_iface> url_cache_;
  std::shared_ptr<velkit::detects_cache_iface> detect_cache_;
  std::shared_ptr<velkit::detects_checker> detects_;
  std::shared_ptr<velkit::url_checker> urls_;
};

TEST_F(CheckersAgainstDouble, AMissIsAskedAndCachedThenAHitAsksNothing) {
  start(60000);
  server_.behaviour().set_url_verdict("http://a.example/x", {1, 6});
  server_.behaviour().set_detect_verdict("0123abcd", {"Trojan.Double", 129});
  server_.behaviour().set_detect_verdict("ffff0131", {"Reserved", 131});

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto url = check_url("http://a.example/x");
    EXPECT_EQ(url.white, 1u);
    EXPECT_EQ(url.black, 6u);
    const auto detect = detects_->check("0123abcd");
    EXPECT_EQ(detect.name, "Trojan.Double");
    EXPECT_EQ(detect.verdict, velkit::virus_type::known_virus_program);
    EXPECT_EQ(detects_->check("ffff0131").verdict, velkit::virus_type::reserved_131);
    // The answers are added by tasks of the cache's pool.
    ASSERT_TRUE(wait_for([&] { return url_cache_->size() == 1 && detect_cache_->size() == 1; }));
  }
  EXPECT_EQ(requests("checkURL"), 1u);
  EXPECT_EQ(requests("checkDetect"), 3u);  // 131 is asked every time: it is never cached
  EXPECT_TRUE(sink_->contains("key ffff0131 will not be cached because caching is disabled for this type of result"));
  EXPECT_EQ(count("concrete-url-checker-impl.cpp",
                  "check url result for http://a.example/x: white categories mask 1, black categories mask 6"),
            2u);
}

// URLs whose designed keys coincide (host, path and parameters are hashed with no
// separator) never share a verdict: the cached one is verified against the URL it was
// stored for, the other URL is asked, and its answer replaces the cached one.
TEST_F(CheckersAgainstDouble, UrlsSharingAKeyDoNotShareAVerdict) {
  start(60000);
  struct pair_case {
    const char* stored;
    const char* asked;
  };
  const pair_case cases[] = {
      {"http://bank.example?x", "http://bankx.example/"},
      {"http://h.example/a?b", "http://h.example/ab"},
  };
  std::size_t queries = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    const std::string key = velkit::url_tools::hash_url(parse(c.stored));
    ASSERT_EQ(key, velkit::url_tools::hash_url(parse(c.asked)));
    server_.behaviour().set_url_verdict(c.stored, {0, 6});
    server_.behaviour().set_url_verdict(c.asked, {0, 2});
    EXPECT_EQ(check_url(c.stored).black, 6u);
    ASSERT_TRUE(wait_for([&] { return url_cache_->find(key, parse(c.stored)).has_value(); }));
    EXPECT_EQ(check_url(c.asked).black, 2u);
    EXPECT_EQ(requests("checkURL"), queries += 2);
    // The fresh answer replaced the cached one: now the asked URL is served from the cache.
    ASSERT_TRUE(wait_for([&] { return url_cache_->find(key, parse(c.asked)).has_value(); }));
    EXPECT_EQ(check_url(c.asked).black, 2u);
    EXPECT_EQ(requests("checkURL"), queries);
  }
}

// The double holds the reply back until the adaptive time-out (200 ms) has given up: the
// caller gets the time-out error, the reply is cached when the HTTP time-out (6 s) ends,
// and then answers without a query.
TEST_F(CheckersAgainstDouble, ALateReplyIsCachedWhenTheHttpWaitEndsAndThenAnswers) {
  start(60000);
  settings_->modify<fs::AdaptiveTimeoutT>([](fs::AdaptiveTimeoutT& t) { t.timeout_ms = 200; });
  server_.behaviour().set_url_verdict("http://late.example/", {0, 16});
  cloud_double::path_scenario held;
  held.hold_until_released = true;
  server_.behaviour().set_scenario("/ver1/checkURL", held);

  const auto start_time = std::chrono::steady_clock::now();
  try {
    check_url("http://late.example/");
    FAIL() << "no exception";
  } catch (const velkit::adaptive_timeout_exceeded_exception& e) {
    EXPECT_STREQ(e.what(), "adaptive timeout of 200ms exceeded for /checkURL");
  }
  server_.behaviour().release("/ver1/checkURL");
  EXPECT_TRUE(
      logged("checker-impl.h", "failed to check url because of adaptive timeout of 200ms exceeded for /checkURL"));
  ASSERT_TRUE(wait_for([&] { return logged("checker-impl.h", "try to cache delayed check url response"); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start_time, std::chrono::milliseconds(http_timeout_ms));
  ASSERT_TRUE(wait_for([&] { return url_cache_->size() == 1; }));
  EXPECT_EQ(check_url("http://late.example/").black, 16u);
  EXPECT_EQ(requests("checkURL"), 1u);
}

// The double holds its clean answer back beyond the adaptive time-out; meanwhile the service
// re-rates the URL black and reports its key through the diff poll. The clean answer, cached
// after the change was recorded, is older than the change and is never served.
TEST_F(CheckersAgainstDouble, ALateReplyOlderThanAReportedChangeIsNeverServed) {
  start(100);
  check_url("http://other.example/");  // the poll skips an empty cache
  ASSERT_TRUE(wait_for([&] { return url_cache_->size() == 1; }));
  settings_->modify<fs::AdaptiveTimeoutT>([](fs::AdaptiveTimeoutT& t) { t.timeout_ms = 200; });
  const std::string url = "http://late.example/";
  server_.behaviour().set_url_verdict(url, {0, 0});
  cloud_double::path_scenario held;
  held.hold_until_released = true;
  held.times = 1;
  server_.behaviour().set_scenario("/ver1/checkURL", held);
  EXPECT_THROW(check_url(url), velkit::adaptive_timeout_exceeded_exception);
  // The query after the change must not meet the short time-out on a busy machine.
  settings_->modify<fs::AdaptiveTimeoutT>([](fs::AdaptiveTimeoutT& t) { t.timeout_ms = generous_adaptive_timeout_ms; });

  server_.behaviour().set_url_verdict(url, {0, 16});
  server_.behaviour().push_check_diff("url", {false, 500, {velkit::url_tools::hash_url(parse(url))}});
  auto* storage = &std::dynamic_pointer_cast<velkit::url_cache_impl>(url_cache_)->wrapper()->storage();
  ASSERT_TRUE(wait_for([&] { return storage->modified_->get_size() == 1; }));
  // Only now does the clean answer leave the double.
  server_.behaviour().release("/ver1/checkURL");
  ASSERT_TRUE(wait_for([&] { return logged("checker-impl.h", "try to cache delayed check url response"); }));
  ASSERT_TRUE(wait_for([&] { return url_cache_->size() == 2; }));  // the late answer's "add" ran
  EXPECT_EQ(check_url(url).black, 16u);
  EXPECT_EQ(requests("checkURL"), 3u);
}

// The service sets a 150 ms diff period. An empty cache is skipped; a listed part hash
// drops exactly the URLs under it; a full clean empties the cache and its time is sent
// back; switching URL caching off clears the cache and stops only the URL poll.
TEST_F(CheckersAgainstDouble, TheDiffPollKeepsTheUrlCacheConsistent) {
  start(150);
  ASSERT_TRUE(wait_for([&] {
    return logged("cache-diff-checker.h", "url cache diff checkercache is empty, skip check diff") &&
           logged("cache-diff-checker.h", "verdict cache diff checkercache is empty, skip check diff");
  }));
  EXPECT_EQ(requests("checkDiff"), 0u);

  // A part hash shared by the two URLs of a.example and not by the one of b.example.
  const auto parts = [](const std::string& url) { return velkit::url_tools::get_all_parts_hashes(parse(url)); };
  const auto ax = parts("http://a.example/x");
  const auto ay = parts("http://a.example/y");
  const auto bz = parts("http://b.example/z");
  std::string shared;
  for (const auto& part : ax)
    if (ay.count(part) != 0 && bz.count(part) == 0) shared = part;
  ASSERT_FALSE(shared.empty());
  for (const char* url : {"http://a.example/x", "http://a.example/y", "http://b.example/z"})
    check_url(url);
  // Listed once all three are cached: a change applies to the verdicts cached before it.
  ASSERT_TRUE(wait_for([&] { return url_cache_->size() == 3; }));
  server_.behaviour().push_check_diff("url", {false, 500, {shared}});
  ASSERT_TRUE(wait_for([&] { return url_cache_->get_last_invalidation_time() == 500u; }));
  EXPECT_EQ(diff_bodies().front(), R"({"diff_type":"url","prev_last_update_time":0})");
  auto* storage = &std::dynamic_pointer_cast<velkit::url_cache_impl>(url_cache_)->wrapper()->storage();
  ASSERT_TRUE(wait_for([&] { return storage->modified_->get_size() == 1; }));  // the "remove_items" task ran
  check_url("http://b.example/z");
  EXPECT_EQ(requests("checkURL"), 3u);  // a hit
  check_url("http://a.example/x");
  check_url("http://a.example/y");
  EXPECT_EQ(requests("checkURL"), 5u);  // both dropped, asked again

  // A full clean; the next query carries its time.
  server_.behaviour().push_check_diff("url", {true, 900, {}});
  ASSERT_TRUE(wait_for([&] { return url_cache_->get_last_invalidation_time() == 900u; }));
  ASSERT_TRUE(wait_for([&] { return url_cache_->size() == 0; }));
  check_url("http://c.example/");
  ASSERT_TRUE(wait_for([&] {
    const auto all = diff_bodies();
    return std::find(all.begin(), all.end(), R"({"diff_type":"url","prev_last_update_time":900})") != all.end();
  }));

  // URL caching off: cleared, the URL poll stopped; the detect poll goes on.
  settings_->modify<fs::CheckT>([](fs::CheckT& t) { t.check_url->use_cache = false; });
  EXPECT_TRUE(logged("checker-impl.h", "clear url cache due to disabled settings"));
  ASSERT_TRUE(wait_for([&] { return url_cache_->size() == 0; }));
  // Counted once a URL query that was on its way at the switch-off has surely arrived (two
  // detect polls later), then three detect polls more: the URL poll asked nothing meanwhile.
  const auto detect_polls_past = [&](std::size_t more) {
    const std::string skip = "verdict cache diff checkercache is empty, skip check diff";
    const std::size_t from = count("cache-diff-checker.h", skip);
    return wait_for([&] { return count("cache-diff-checker.h", skip) >= from + more; });
  };
  ASSERT_TRUE(detect_polls_past(2));
  const std::size_t url_polls = diff_bodies().size();
  ASSERT_TRUE(detect_polls_past(3));
  EXPECT_EQ(diff_bodies().size(), url_polls);
  check_url("http://c.example/");
  EXPECT_EQ(url_cache_->size(), 0u);
}

}  // namespace
}  // namespace connector_test
