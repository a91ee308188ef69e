// The rules of the two result caches: what is cached, what a lookup counts and returns,
// the size limits, expiry, settings and the lifetime of queued tasks.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "cache/pending-touches.h"
#include "cache_fixture.h"
#include "wait_for.h"

namespace {

using namespace cache_testing;
using cloud::velkit::check_detect_result_value;
using cloud::velkit::check_url_result_value;
using cloud::velkit::virus_type;
namespace cat = cloud_url_category;

class CacheRules : public cache_test {};

// Which verdicts are kept: a URL verdict when every category it matches is enabled and it
// matches at least one (an empty verdict matches only category 0); a detect verdict when
// its threat class has an enabled entry (131 has none, -1 is never enabled).
TEST_F(CacheRules, WhichVerdictsAreCached) {
  change_cache_table([](fs::CacheT& t) {
    t.enabled_url_types->porno = false;
    t.enabled_detects_types->adware_program = false;
  });
  auto urls = url_cache();
  auto detects = detects_cache();
  struct url_case {
    const char* what;
    check_url_result_value value;
    bool cached;
  };
  const url_case url_cases[] = {
      {"empty verdict: category 0 enabled", {0, 0}, true},
      {"white cancels black: empty verdict", {cat::malware, cat::malware}, true},
      {"one enabled category", {0, cat::malware}, true},
      {"two enabled categories", {0, cat::malware | cat::gamble}, true},
      {"one enabled, one disabled", {0, cat::malware | cat::porno}, false},
      {"only a disabled category", {0, cat::porno}, false},
      {"an unnamed bit matches no entry", {0, 1u << 20}, false},
  };
  for (const auto& c : url_cases) {
    SCOPED_TRACE(c.what);
    const std::string key = key_of(std::string("http://") + c.what);
    cap_->clear();
    urls->add(key, digest_of(std::string("http://") + c.what), c.value);
    drain();
    EXPECT_EQ(
        logged("url_cache", "key " + key + " will not be cached because caching is disabled for this type of result"),
        !c.cached);
    EXPECT_EQ(urls->wrapper()->storage().results_->get_item(key).has_value(), c.cached);
  }
  // Category 0 switched off: an empty verdict is no longer kept, any other still is.
  change_cache_table([](fs::CacheT& t) { t.enabled_url_types->unknown = false; });
  urls->add("empty", digest_of("http://empty"), {0, 0});
  urls->add("malware", digest_of("http://malware"), {0, cat::malware});
  drain();
  EXPECT_FALSE(urls->find("empty", parse("http://empty")));
  EXPECT_TRUE(urls->find("malware", parse("http://malware")));

  const std::pair<std::int64_t, bool> detect_cases[] = {
      {0, true},    {129, true}, {130, true}, {131, false}, {132, true},
      {133, false}, {137, true}, {-1, false}, {999, false},
  };
  for (const auto& [verdict, cached] : detect_cases) {
    SCOPED_TRACE(verdict);
    const std::string hash = "hash" + std::to_string(verdict);
    detects->add(hash, {static_cast<virus_type>(verdict), "name"});
    drain();
    EXPECT_EQ(detects->wrapper()->storage().get_item(hash).has_value(), cached);
  }
}

// Every find counts one access; only a returned value counts a hit and logs it.
TEST_F(CacheRules, FindCountsAccessesAndHits) {
  auto urls = url_cache();
  auto detects = detects_cache();
  const auto uri = parse("http://a.example/x");
  const std::string key = key_of("http://a.example/x");
  EXPECT_FALSE(urls->find(key, uri));
  EXPECT_FALSE(detects->find("h"));
  EXPECT_EQ(collect(*urls->get_metric()), (counts{1, 0}));
  EXPECT_EQ(collect(*detects->get_metric()), (counts{1, 0}));

  urls->add(key, digest_of("http://a.example/x"), {0, cat::malware});
  detects->add("h", {virus_type::known_virus_program, "Eicar"});
  drain();
  const auto url_hit = urls->find(key, uri);
  ASSERT_TRUE(url_hit);
  EXPECT_EQ(url_hit->black, static_cast<std::uint64_t>(cat::malware));
  const auto detect_hit = detects->find("h");
  ASSERT_TRUE(detect_hit);
  EXPECT_EQ(detect_hit->verdict, virus_type::known_virus_program);
  EXPECT_EQ(detect_hit->name, "Eicar");
  EXPECT_FALSE(detects->find("other"));
  EXPECT_EQ(collect(*urls->get_metric()), (counts{1, 1}));
  EXPECT_EQ(collect(*detects->get_metric()), (counts{2, 1}));
  EXPECT_TRUE(logged("url_cache", "key " + key + " was found in cache"));
  EXPECT_TRUE(logged("detect_cache", "key h was found in cache"));
  EXPECT_EQ(urls->get_metric()->name(), "url_cache");
  EXPECT_EQ(detects->get_metric()->name(), "detect_cache");
}

// A hit moves its item to the most recent end (its touch runs as a pool task), so a later
// shrink removes others first.
TEST_F(CacheRules, HitsAreTouched) {
  auto detects = detects_cache();
  for (const char* hash : {"a", "b", "c"})
    detects->add(hash, {virus_type::clean, ""});
  drain();
  ASSERT_TRUE(detects->find("a"));
  ASSERT_TRUE(testing_support::wait_for([&] {
    return detects->wrapper()->storage().keys() == strings{"b", "c", "a"};
  }));
}

// Every hit counts toward recency, however many come before the touches run (the pool is
// held up here, so none runs in between): after them the order is the order of the last
// hits. A hot key hit thousands of times does not push a later hit out, and one thread's
// hits of many distinct keys are all applied, in hit order.
TEST_F(CacheRules, EveryHitCountsInHitOrder) {
  const qvlog::sublogger quiet = cap_->sublogger("detect_cache", qvlog::levels::wrn);
  struct hits_case {
    const char* what;
    std::size_t keys;
    std::vector<std::size_t> hits;  // indexes of the keys, in hit order
  };
  std::vector<std::size_t> hot(5000, 9);
  hot.push_back(0);
  std::vector<std::size_t> distinct;
  for (std::size_t i = 20000; i-- > 0;)
    distinct.push_back(i);
  const hits_case cases[] = {
      {"a hot key, then another", 10, hot},
      {"20,000 distinct keys", 20000, distinct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto detects = std::make_shared<cloud::velkit::detects_cache_impl>(quiet, hub_, pool_);
    auto& store = detects->wrapper()->storage();
    for (std::size_t i = 0; i < c.keys; ++i)
      store.add_item("k" + std::to_string(i), {virus_type::clean, ""});
    // The order expected: the keys not hit, in insertion order, then each hit key at its
    // last hit.
    strings expected;
    std::vector<bool> hit(c.keys);
    for (const auto i : c.hits)
      hit[i] = true;
    for (std::size_t i = 0; i < c.keys; ++i)
      if (!hit[i]) expected.push_back("k" + std::to_string(i));
    std::vector<std::size_t> last;
    std::vector<bool> seen(c.keys);
    for (auto i = c.hits.rbegin(); i != c.hits.rend(); ++i)
      if (!seen[*i]) {
        seen[*i] = true;
        last.push_back(*i);
      }
    for (auto i = last.rbegin(); i != last.rend(); ++i)
      expected.push_back("k" + std::to_string(*i));

    std::promise<void> release;
    pool_.post_async_task([held = release.get_future().share()] { held.wait(); }, "hold");
    for (const auto i : c.hits)
      ASSERT_TRUE(detects->find("k" + std::to_string(i)));
    release.set_value();
    EXPECT_TRUE(testing_support::wait_for([&] { return store.keys() == expected; }, std::chrono::seconds(10)));
  }
}

// Repeated hits of a key wait as one key (at the place of its latest hit), so what waits is
// bounded by the distinct keys hit, not by the hits; long keys fill a shard by their bytes
// before their count does, so what waits is bounded in bytes too.
TEST(PendingTouches, RepeatedHitsWaitOnceAtTheirLatestPlace) {
  cloud::velkit::pending_touches<> pending;
  const std::string big(64 * 1024, 'x');
  pending.add("a");
  for (int i = 0; i < 4096; ++i)
    pending.add(big);
  pending.add("b");
  pending.add("a");
  const auto keys = pending.take_all();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_TRUE(keys[0] == big);
  EXPECT_EQ(keys[1], "b");
  EXPECT_EQ(keys[2], "a");
  EXPECT_TRUE(pending.take_all().empty());

  std::size_t recorded = 0;
  for (bool full = false; !full && recorded < 100; ++recorded)
    full = pending.add(big + std::to_string(recorded)) == cloud::velkit::pending_touches<>::recorded::take_now;
  EXPECT_EQ(recorded, 16u);  // 16 keys of more than 64 KiB: 1 MiB
  EXPECT_EQ(pending.take_all().size(), 16u);
}

// A verdict is served only for the URL it was stored for: another URL with the same key
// misses (one access, no hit) until its own answer replaces the verdict.
TEST_F(CacheRules, AHitIsVerifiedAgainstItsUrl) {
  auto urls = url_cache();
  const std::string stored = "http://bank.example?x";
  const std::string asked = "http://bankx.example/";
  const std::string key = key_of(stored);
  ASSERT_EQ(key, key_of(asked));
  urls->add(key, digest_of(stored), {0, cat::malware});
  drain();
  collect(*urls->get_metric());
  EXPECT_FALSE(urls->find(key, parse(asked)));
  EXPECT_EQ(collect(*urls->get_metric()), (counts{1, 0}));
  EXPECT_TRUE(urls->find(key, parse(stored)));
  urls->add(key, digest_of(asked), {0, cat::porno});
  drain();
  const auto hit = urls->find(key, parse(asked));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->black, static_cast<std::uint64_t>(cat::porno));
  EXPECT_FALSE(urls->find(key, parse(stored)));
  EXPECT_EQ(urls->size(), 1u);
}

// A recorded change later than a verdict's result time drops the verdict (one access, no
// hit); one at exactly the result time, or before it, keeps the hit.
TEST_F(CacheRules, ModifiedRecordsAgainstResultTime) {
  auto urls = url_cache();
  auto& storage = urls->wrapper()->storage();
  const std::string url = "http://www.shop.example/cat/item?id=7";
  const auto uri = parse(url);
  const std::string key = key_of(url);
  urls->add(key, digest_of(url), {0, cat::malware});
  drain();
  const auto result_time = storage.results_->get_item(key)->result_time;
  const auto part = key_of("http://shop.example/cat");  // a prefix of the URL

  struct record_case {
    const char* what;
    std::chrono::nanoseconds offset;  // modified time - result time
    bool hit;
  };
  const record_case cases[] = {
      {"before the result", -std::chrono::nanoseconds(1), true},
      {"at the result time", std::chrono::nanoseconds(0), true},
      {"after the result", std::chrono::nanoseconds(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    storage.modified_->add_item(part, {result_time + c.offset});
    collect(*urls->get_metric());
    EXPECT_EQ(urls->find(key, uri).has_value(), c.hit);
    EXPECT_EQ(collect(*urls->get_metric()), (counts{1, c.hit ? 1u : 0u}));
  }
  EXPECT_FALSE(storage.results_->get_item(key));
  EXPECT_FALSE(urls->find(key, uri));  // now a plain miss
  // A change of another URL's prefix does not touch this one.
  urls->add(key, digest_of(url), {0, cat::malware});
  drain();
  storage.modified_->clear();
  storage.modified_->add_item(key_of("http://shop.example/other"), {std::chrono::steady_clock::now()});
  EXPECT_TRUE(urls->find(key, uri));
}

// A shrink is posted only when the store holds more than the maximum, and cuts it down to
// the target from the least recently used end.
TEST_F(CacheRules, ShrinkAboveTheMaximumDownToTheTarget) {
  set_url_sizes(3, 2, 100);
  set_detect_sizes(3, 2);
  auto urls = url_cache();
  auto detects = detects_cache();
  for (const char* key : {"k1", "k2", "k3"}) {
    urls->add(key, 0, {0, 0});
    detects->add(key, {virus_type::clean, ""});
  }
  drain();
  urls->add("k4", digest_of("http://k4"), {0, 0});  // 3 items: not above the maximum
  detects->add("k4", {virus_type::clean, ""});
  drain();
  EXPECT_EQ(urls->size(), 4u);
  EXPECT_EQ(detects->size(), 4u);
  EXPECT_FALSE(logged("url_cache", "cache will be shrinked from 3 to 2"));
  // 4 items: the new item is inserted at once, then a shrink to 2 is posted.
  urls->add("k5", digest_of("http://k5"), {0, 0});
  detects->add("k5", {virus_type::clean, ""});
  drain();
  EXPECT_TRUE(logged("url_cache", "cache will be shrinked from 4 to 2"));
  EXPECT_TRUE(logged("detect_cache", "cache will be shrinked from 4 to 2"));
  EXPECT_EQ(urls->wrapper()->storage().results_->keys(), (strings{"k4", "k5"}));
  EXPECT_EQ(detects->wrapper()->storage().keys(), (strings{"k4", "k5"}));
  EXPECT_TRUE(logged("url_cache", "remove item from cache: k1"));
}

// The expiry task removes verdicts and change records once their lifetime has passed,
// counted over both stores of the URL cache.
TEST_F(CacheRules, ExpiryTaskRemovesOutlivedItems) {
  change_cache_table([](fs::CacheT& t) {
    t.url_cache_expiry_period_s = 0;  // everything inserted before a run is expired
    t.check_expiry_task_period_s = 1;
  });
  auto urls = url_cache();
  urls->add("k1", digest_of("http://k1"), {0, 0});
  urls->add("k2", digest_of("http://k2"), {0, 0});
  cloud::velkit::cache_invalidation_info info{false, 1, {"changed"}};
  urls->invalidate_cache(info);
  drain();
  // Normally one run takes all three; a run that came between the adds takes fewer.
  ASSERT_TRUE(testing_support::wait_for(
      [&] { return urls->size() == 0 && urls->wrapper()->storage().modified_->get_size() == 0; }));
  // The run logs its count after it has removed the items.
  EXPECT_TRUE(testing_support::wait_for([&] {
    return logged("url_cache", "3 expired items were removed from cache") ||
           logged("url_cache", "2 expired items were removed from cache") ||
           logged("url_cache", "1 expired items were removed from cache");
  }));
  ASSERT_TRUE(
      testing_support::wait_for([&] { return logged("url_cache", "no expired items were removed from cache"); }));
}

// The expiry period: unchanged keeps the task, changed replaces it, 0 leaves the cache
// without one until a later non-zero period. A missing types table fails after the period.
TEST_F(CacheRules, SettingsOfTheCacheTable) {
  auto urls = url_cache();
  const std::string posted = "timer task url_cache_remove_expired posted with delay: 180000ms";
  const auto count = [&](const std::string& text) {
    const auto all = texts("task_pool");
    return std::count(all.begin(), all.end(), text);
  };
  EXPECT_EQ(count(posted), 1);
  change_cache_table([](fs::CacheT& t) { t.url_cache_expiry_period_s = 60; });
  EXPECT_EQ(count(posted), 1);
  change_cache_table([](fs::CacheT& t) { t.check_expiry_task_period_s = 0; });
  EXPECT_EQ(count("repeating timer task url_cache_remove_expired posted with zero delay"), 1);
  // Without a task, every application posts again (and is refused again).
  change_cache_table([](fs::CacheT& t) { t.url_cache_expiry_period_s = 61; });
  EXPECT_EQ(count("repeating timer task url_cache_remove_expired posted with zero delay"), 2);
  change_cache_table([](fs::CacheT& t) { t.check_expiry_task_period_s = 180; });
  EXPECT_EQ(count(posted), 2);

  fs::CacheT no_types;
  no_types.check_expiry_task_period_s = 7;
  try {
    urls->wrapper()->apply_settings(no_types);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "url cache types pointer is null");
  }
  EXPECT_EQ(count("timer task url_cache_remove_expired posted with delay: 7000ms"), 1);
  auto detects = detects_cache();
  try {
    detects->wrapper()->apply_settings(no_types);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "detect cache types pointer is null");
  }
}

// A change of the local size table is enforced at once: too many change records clean the
// URL cache completely (and no shrink is considered), too many verdicts shrink it.
TEST_F(CacheRules, LocalSizeSettingsAreEnforced) {
  auto urls = url_cache();
  for (const char* key : {"k1", "k2", "k3"})
    urls->add(key, 0, {0, 0});
  cloud::velkit::cache_invalidation_info info{false, 1, {"m1", "m2"}};
  urls->invalidate_cache(info);
  drain();
  set_url_sizes(2, 1, 100);
  drain();
  EXPECT_TRUE(logged("url_cache", "cache will be shrinked from 3 to 1"));
  EXPECT_EQ(urls->size(), 1u);
  set_url_sizes(0, 0, 2);
  drain();
  EXPECT_TRUE(logged("url_cache", "too many modified urls: 2max size is 2, full cache clean is needed"));
  EXPECT_FALSE(logged("url_cache", "cache will be shrinked from 1 to 0"));
  EXPECT_EQ(urls->size(), 0u);
  EXPECT_EQ(urls->wrapper()->storage().modified_->get_size(), 0u);
}

// Tasks, timers and settings callbacks never keep a cache alive nor call into a gone one.
TEST_F(CacheRules, DestroyedWithTasksQueued) {
  change_cache_table([](fs::CacheT& t) { t.check_expiry_task_period_s = 1; });
  auto urls = url_cache();
  auto detects = detects_cache();
  detects->add("d", {virus_type::clean, ""});
  urls->add("u", digest_of("http://u"), {0, 0});
  drain();
  std::promise<void> gate;
  pool_.post_async_task([opened = gate.get_future().share()] { opened.wait(); }, "gate");
  const std::weak_ptr<cloud::velkit::url_cache_wrapper> weak = urls->wrapper();
  urls->add("u2", digest_of("http://u2"), {0, 0});
  EXPECT_TRUE(urls->find("u2", parse("http://u2")));  // inserted by add itself, with the pool held up
  ASSERT_TRUE(urls->find("u", parse("http://u")));    // posts a touch
  urls->clear();
  cloud::velkit::cache_invalidation_info url_info{false, 5, {"x"}};
  cloud::velkit::cache_invalidation_info detect_info{false, 5, {"x"}};
  urls->invalidate_cache(url_info);
  detects->invalidate_cache(detect_info);
  urls.reset();
  detects.reset();
  EXPECT_TRUE(weak.expired());
  set_url_sizes(1, 0, 0);  // the callback finds the cache gone and does nothing
  gate.set_value();
  drain();
  EXPECT_TRUE(logged("task_pool", "async task clear failed: cache is already deleted"));
  ASSERT_TRUE(testing_support::wait_for(
      [&] { return logged("task_pool", "timer task update_last_access_time failed: cache is already deleted"); }));
  EXPECT_FALSE(logged("task_pool", "async task remove_items failed: cache is already deleted"));
  ASSERT_TRUE(testing_support::wait_for(
      [&] { return logged("task_pool", "timer task url_cache_remove_expired failed: cache is already deleted"); }));
}

TEST_F(CacheRules, CacheObjects) {
  auto urls = url_cache();
  EXPECT_EQ(urls->get_last_invalidation_time(), 0u);
  urls->set_last_invalidation_time(42);
  EXPECT_EQ(urls->get_last_invalidation_time(), 42u);
  urls->add("k", digest_of("http://k"), {0, 0});
  cloud::velkit::cache_invalidation_info info{false, 50, {"m1", "m2"}};
  urls->invalidate_cache(info);
  drain();
  EXPECT_EQ(urls->size(), 1u);  // change records do not count
  const std::shared_ptr<cloud::velkit::url_cache_iface> iface = cloud::velkit::create_url_cache(url_log_, hub_, pool_);
  const std::shared_ptr<cloud::velkit::detects_cache_iface> other =
      cloud::velkit::create_detects_cache(detect_log_, hub_, pool_);
  EXPECT_EQ(iface->size(), 0u);
  EXPECT_FALSE(other->find("x"));
  EXPECT_EQ(collect(*other->get_metric()), (counts{1, 0}));
}

}  // namespace
