// The keys of cache hits whose touch (the move to the most recent end of the LRU) has not
// run yet. A hit only records its key here; one "update_last_access_time" task at a time,
// started a short delay after the first hit it serves, takes every recorded key and touches
// them in batches. One task per hit would cost more than the lookup itself (an allocation, a
// wake-up of a pool thread and an exclusive LRU lock per hit, which makes every concurrent
// lookup wait), so touches are coalesced.
//
// Every hit counts: a key hit again while it waits keeps one copy, moved to the place of its
// latest hit, so what waits is bounded by the distinct keys hit and the touches, applied in
// the order taken, leave the LRU in hit order. A shard that reaches shard_capacity distinct
// keys tells its recorder to take and apply the keys at once instead of waiting for the task.
//
// Thread safety: any thread. Hits of different threads go to different shards (picked per
// thread), each with its own small lock, so they rarely meet.
#pragma once

#include <atomic>
#include <cstddef>
#include <iterator>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cloud::velkit {

class pending_touches {
 public:
  // Distinct keys per shard before its recorder applies them itself.
  static constexpr std::size_t shard_capacity = 4096;

  enum class recorded {
    waiting,   // a task is posted already
    post,      // the caller must post the task that takes the keys (one caller between two takes)
    take_now,  // the caller's shard is full: the caller takes and applies the keys now
  };

  recorded add(const std::string& key) {
    shard& mine = shards_[shard_index()];
    bool full = false;
    {
      std::lock_guard lock(mine.mutex);
      const auto found = mine.index.find(std::string_view(key));
      if (found != mine.index.end()) {
        mine.order.splice(mine.order.end(), mine.order, found->second);
      } else {
        mine.order.push_back(key);
        try {
          mine.index.emplace(std::string_view(mine.order.back()), std::prev(mine.order.end()));
        } catch (...) {
          mine.order.pop_back();
          throw;
        }
      }
      full = mine.order.size() >= shard_capacity;
    }
    if (full) return recorded::take_now;
    if (posted_.load(std::memory_order_relaxed)) return recorded::waiting;
    return posted_.exchange(true) ? recorded::waiting : recorded::post;
  }

  // Every recorded key, each once, in the order of its latest hit within its shard. A key
  // recorded after the flag is reset makes its recorder post again, so no key is left
  // waiting without a task to take it.
  std::vector<std::string> take_all() {
    posted_.store(false);
    std::vector<std::string> keys;
    for (auto& s : shards_) {
      std::list<std::string> taken;
      {
        std::lock_guard lock(s.mutex);
        taken.swap(s.order);
        s.index.clear();
      }
      keys.insert(keys.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    }
    return keys;
  }

 private:
  static constexpr std::size_t shard_count = 16;

  struct alignas(64) shard {
    std::mutex mutex;
    // guarded by mutex: the keys in the order of their latest hit, and where each one is
    std::list<std::string> order;
    std::unordered_map<std::string_view, std::list<std::string>::iterator> index;
  };

  static std::size_t shard_index() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % shard_count;
    return index;
  }

  shard shards_[shard_count];
  std::atomic<bool> posted_{false};
};

}  // namespace cloud::velkit
