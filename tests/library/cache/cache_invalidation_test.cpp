// Clear and invalidation: the last invalidation time rules, the removal and recording of
// changed keys, the full cleans, and what becomes of the caller's key list.
#include <gtest/gtest.h>

#include <string>

#include "cache_fixture.h"

namespace {

using namespace cache_testing;
using cloud::velkit::cache_invalidation_info;
using cloud::velkit::virus_type;

// Each test drains the fixture's one-thread pool after a call, so the work that the call posted
// has run before anything is checked.
class CacheInvalidation : public cache_test {};

TEST_F(CacheInvalidation, TimeRulesAndTheCallersList) {
  auto urls = url_cache();
  auto& storage = urls->wrapper()->storage();
  for (const char* key : {"k1", "k2", "k3", "k4"})
    urls->add(key, 0, {0, 0});
  drain();

  struct step {
    const char* what;
    cache_invalidation_info info;
    std::uint64_t stored_time;  // afterwards
    strings list_after;         // the caller's list afterwards
    const char* line;           // a debug line it logs, or nullptr
  };
  // The steps run in order on one cache, so each stored time depends on the step before: the third
  // step's time 5 is below the stored 10, so 10 stays, yet k2 is still removed.
  step steps[] = {
      {"equal time ignores the keys",
       {false, 0, {"k1"}},
       0,
       {"k1"},
       "last invalidation time was not changed, cache is up to date"},
      {"a later time is taken, keys removed", {false, 10, {"k1", "absent"}}, 10, {}, nullptr},
      {"an earlier time is kept, keys still removed", {false, 5, {"k2"}}, 10, {}, nullptr},
      {"no keys: only the time", {false, 20, {}}, 20, {}, "no hashes to remove, cache is up to date"},
      {"a full clean stores even an earlier time", {true, 3, {"k3"}}, 3, {}, "full cache clean is needed"},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.what);
    // Clearing the capture first means a step's expected line can only come from that step's own
    // invalidation.
    cap_->clear();
    urls->invalidate_cache(s.info);
    drain();
    // get_last_invalidation_time is checked after every step, including the first, where time 0
    // equals the initial value and leaves the keys untouched.
    EXPECT_EQ(urls->get_last_invalidation_time(), s.stored_time);
    EXPECT_EQ(s.info.changed_hashes, s.list_after);
    if (s.line != nullptr) {
      EXPECT_TRUE(logged("url_cache", s.line)) << s.line;
    }
    // Only the second step matches: stored time 10, list emptied and two change records (k1 and
    // absent). The third step also keeps 10 with an empty list, but by then k2 makes three
    // records.
    if (s.stored_time == 10 && s.list_after.empty() && storage.modified_->get_size() == 2) {
      EXPECT_FALSE(storage.results_->get_item("k1"));
      EXPECT_TRUE(storage.results_->get_item("k2"));
      // Both keys are recorded as changed, the one not cached too.
      EXPECT_EQ(storage.modified_->keys(), (strings{"k1", "absent"}));
    }
  }
  // The closing full clean (time 3) empties both stores, including k4, which no step named.
  EXPECT_EQ(urls->size(), 0u);
  EXPECT_EQ(storage.modified_->get_size(), 0u);
}

TEST_F(CacheInvalidation, RecordingAKeyAgainKeepsOneLaterRecord) {
  auto urls = url_cache();
  auto& modified = *urls->wrapper()->storage().modified_;
  cache_invalidation_info first{false, 1, {"h"}};
  urls->invalidate_cache(first);
  drain();
  // Only the record's modified_time is compared, so the test does not depend on how that time
  // relates to the invalidation's own time 1 or 2.
  const auto before = modified.get_item("h")->modified_time;
  cache_invalidation_info second{false, 2, {"h"}};
  urls->invalidate_cache(second);
  drain();
  EXPECT_EQ(modified.get_size(), 1u);
  EXPECT_GT(modified.get_item("h")->modified_time, before);
}

// At the limit of change records, a batch becomes a full clean and the list stays with the
// caller; the batch after it is recorded again.
TEST_F(CacheInvalidation, TooManyModifiedUrls) {
  // The maxima are set far above what is added, so only the limit of 2 change records can act.
  set_url_sizes(1000000, 900000, 2);
  auto urls = url_cache();
  auto& storage = urls->wrapper()->storage();
  cache_invalidation_info two{false, 1, {"m1", "m2"}};
  urls->invalidate_cache(two);
  urls->add("k", digest_of("http://k"), {0, 0});
  drain();
  ASSERT_EQ(storage.modified_->get_size(), 2u);
  // With 2 records already held, one more key reaches the limit: time 2 is stored, k and the
  // records are dropped, and "m3" stays in the caller's list.
  cache_invalidation_info more{false, 2, {"m3"}};
  urls->invalidate_cache(more);
  drain();
  EXPECT_TRUE(logged("url_cache", "too many modified urls: 2, full cache clean is needed"));
  EXPECT_EQ(urls->get_last_invalidation_time(), 2u);
  EXPECT_EQ(more.changed_hashes, strings{"m3"});
  EXPECT_EQ(urls->size(), 0u);
  EXPECT_EQ(storage.modified_->get_size(), 0u);
  // After that clean the store is empty, so the same key is recorded normally and taken from the
  // list.
  cache_invalidation_info again{false, 3, {"m3"}};
  urls->invalidate_cache(again);
  drain();
  EXPECT_TRUE(again.changed_hashes.empty());
  EXPECT_EQ(storage.modified_->keys(), strings{"m3"});
}

TEST_F(CacheInvalidation, DetectCacheRemovesCachedKeysAndClears) {
  auto detects = detects_cache();
  for (const char* hash : {"a", "b", "c"})
    detects->add(hash, {virus_type::clean, ""});
  drain();
  // The detect cache removes the cached "b", ignores "not cached", and still empties the caller's
  // list.
  cache_invalidation_info info{false, 7, {"b", "not cached"}};
  detects->invalidate_cache(info);
  drain();
  EXPECT_TRUE(info.changed_hashes.empty());
  EXPECT_EQ(detects->wrapper()->storage().keys(), (strings{"a", "c"}));
  detects->clear();
  drain();
  EXPECT_TRUE(logged("detect_cache", "cache clear was called"));
  EXPECT_EQ(detects->size(), 0u);

  auto urls = url_cache();
  urls->add("k", digest_of("http://k"), {0, 0});
  cache_invalidation_info changed{false, 1, {"m"}};
  urls->invalidate_cache(changed);
  drain();
  // On the URL cache, clear drops the change record "m" as well as the verdict for k.
  urls->clear();
  drain();
  EXPECT_EQ(urls->size(), 0u);
  EXPECT_EQ(urls->wrapper()->storage().modified_->get_size(), 0u);
}

}  // namespace
