// The LRU store: recency order, the two item times and what each operation does to them,
// the size and lifetime operations with their log lines.
#include "cache/lru-cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "capture/capturing_sink.h"

namespace {

using namespace std::chrono_literals;
using lru = cloud::velkit::lru_cache<int>;
using strings = std::vector<std::string>;
using testing_support::strip_source_prefix;

class LruCache : public ::testing::Test {
 protected:
  // a, b and c are inserted in that order, each at a later clock reading than the one before.
  LruCache() {
    for (const char* key : {"a", "b", "c"})
      add_later(key, key[0]);
    cap_->clear();
  }
  void add_later(const std::string& key, int value) {
    const auto last = latest_;
    while (lru::clock::now() <= last) {
    }
    cache_.add_item(key, value);
    latest_ = inserted(key);
  }
  lru::clock::time_point inserted(const std::string& key) const { return cache_.get_item_info(key)->insertion_time; }
  strings texts() const {
    strings result;
    for (const auto& text : cap_->texts())
      result.push_back(strip_source_prefix(text));
    return result;
  }

  std::shared_ptr<testing_support::capturing_sink> cap_ = testing_support::capturing_sink::create();
  qvlog::sublogger log_ = cap_->sublogger("url_cache");
  lru cache_{log_};
  lru::clock::time_point latest_{};
};

TEST_F(LruCache, TouchOrdersButKeepsTheInsertionTime) {
  EXPECT_EQ(cache_.keys(), (strings{"a", "b", "c"}));
  const auto before = *cache_.get_item_info("a");
  cache_.update_last_access_time("c");  // the most recent: order unchanged
  cache_.update_last_access_time("a");
  cache_.update_last_access_time("absent");
  EXPECT_EQ(cache_.keys(), (strings{"b", "c", "a"}));
  const auto after = *cache_.get_item_info("a");
  EXPECT_EQ(after.insertion_time, before.insertion_time);
  EXPECT_GE(after.last_access_time, before.last_access_time);
  EXPECT_EQ(after.value, 'a');
  // A shrink now takes b, not a.
  cache_.shrink_to_size(2);
  EXPECT_EQ(cache_.keys(), (strings{"c", "a"}));
  EXPECT_EQ(texts(), strings{"remove item from cache: b"});
  EXPECT_EQ(cap_->records().front().text.rfind("lru-cache.h(", 0), 0u);

  cache_.update_last_access_time(strings{"c", "absent", "a", "c"});
  EXPECT_EQ(cache_.keys(), (strings{"a", "c"}));
}

// A hit's touch token moves its item without a second look-up while no item was removed
// since; after a removal (here of the item itself, added again, so its old place is freed)
// the touch looks the key up instead.
TEST_F(LruCache, TouchTokensOutliveRemovals) {
  using touches = std::vector<lru::touch>;
  lru::touch_token a_token;
  lru::touch_token b_token;
  ASSERT_EQ(cache_.get_item("a", a_token), 'a');
  ASSERT_EQ(cache_.get_item("b", b_token), 'b');
  cache_.update_last_access_time(touches{{"a", a_token}});
  EXPECT_EQ(cache_.keys(), (strings{"b", "c", "a"}));
  ASSERT_TRUE(cache_.remove_item("b"));
  cache_.add_item("b", 'B');
  cache_.update_last_access_time(touches{{"c", a_token}, {"b", b_token}, {"gone", b_token}});
  EXPECT_EQ(cache_.keys(), (strings{"a", "c", "b"}));
  EXPECT_EQ(cache_.get_item("b"), 'B');
}

TEST_F(LruCache, ReAddingReplacesAndRestartsTheLifetime) {
  const auto first = inserted("a");
  cache_.add_item("a", 7);
  EXPECT_EQ(cache_.get_size(), 3u);
  EXPECT_EQ(cache_.keys(), (strings{"b", "c", "a"}));
  const auto item = *cache_.get_item_info("a");
  EXPECT_EQ(item.value, 7);
  EXPECT_EQ(item.insertion_time, item.last_access_time);
  EXPECT_GE(item.insertion_time, inserted("c"));
  // An expiry up to a's first insertion keeps it now.
  EXPECT_EQ(cache_.remove_expired(first), 0u);
  EXPECT_EQ(cache_.get_item("a"), 7);
}

TEST_F(LruCache, ExpiryIsInclusiveAndIgnoresTouches) {
  cache_.update_last_access_time("a");
  cache_.update_last_access_time("b");
  // Threshold exactly b's insertion: a and b go though they were touched since; c stays.
  EXPECT_EQ(cache_.remove_expired(inserted("b")), 2u);
  EXPECT_EQ(cache_.keys(), strings{"c"});
  const auto lines = texts();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "item expired: b by 0 seconds"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "remove item from cache: b"), lines.end());
}

TEST_F(LruCache, ExpiryWalksTheWholeListAndTruncatesSeconds) {
  // Order b, c, a: the expired item lies behind up-to-date ones.
  cache_.update_last_access_time("a");
  add_later("b", 1);
  add_later("c", 2);
  cache_.update_last_access_time("a");
  EXPECT_EQ(cache_.keys(), (strings{"b", "c", "a"}));
  EXPECT_EQ(cache_.remove_expired(inserted("a")), 1u);
  EXPECT_EQ(cache_.keys(), (strings{"b", "c"}));

  add_later("x", 1);
  cache_.remove_item("b");
  cache_.remove_item("c");
  cap_->clear();
  const auto x = inserted("x");
  EXPECT_EQ(cache_.remove_expired(x - 1500ms), 0u);
  EXPECT_EQ(texts(), strings{"item is up to date: x, it will expire in 1 seconds"});
  cap_->clear();
  EXPECT_EQ(cache_.remove_expired(x + 2900ms), 1u);
  EXPECT_EQ(texts(), (strings{"item expired: x by 2 seconds", "remove item from cache: x"}));
}

TEST_F(LruCache, ShrinkRemoveAndClear) {
  cache_.shrink_to_size(3);
  cache_.shrink_to_size(10);
  EXPECT_EQ(cache_.get_size(), 3u);
  EXPECT_TRUE(texts().empty());
  EXPECT_FALSE(cache_.remove_item("absent"));
  EXPECT_TRUE(texts().empty());
  EXPECT_TRUE(cache_.remove_item("b"));
  EXPECT_FALSE(cache_.get_item("b"));
  cache_.remove_items({"absent", "c"});
  EXPECT_EQ(cache_.keys(), strings{"a"});
  EXPECT_EQ(texts(), (strings{"remove item from cache: b", "remove item from cache: c"}));
  cache_.add_item("d", 4);
  cap_->clear();
  cache_.shrink_to_size(0);
  EXPECT_EQ(texts(), (strings{"remove item from cache: a", "remove item from cache: d"}));
  EXPECT_EQ(cache_.get_size(), 0u);
  cache_.add_item("e", 5);
  cap_->clear();
  cache_.clear();
  EXPECT_EQ(cache_.get_size(), 0u);
  EXPECT_EQ(cache_.remove_expired(lru::clock::now()), 0u);
  EXPECT_TRUE(texts().empty());
}

}  // namespace

namespace {

// Operations on many items hold the lock for a few items at a time: the outcome is the same
// as in one hold.
TEST(LruCacheBatches, SameOutcomeInSmallBatches) {
  auto cap = testing_support::capturing_sink::create();
  const auto log = cap->sublogger("url_cache");
  cloud::velkit::lru_cache<int> cache(log, 2);
  for (int i = 0; i < 7; ++i)
    cache.add_item("k" + std::to_string(i), i);
  cache.update_last_access_time(std::vector<std::string>{"k0", "k1", "k2"});
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"k3", "k4", "k5", "k6", "k0", "k1", "k2"}));
  cache.shrink_to_size(2);
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"k1", "k2"}));
  cache.add_item("k9", 9);
  EXPECT_EQ(cache.remove_expired(cache.get_item_info("k9")->insertion_time), 3u);
  EXPECT_EQ(cache.get_size(), 0u);
}

}  // namespace
