// The keys of cache hits whose touch (the move to the most recent end of the LRU) has not
// run yet. A hit only records its key here; one "update_last_access_time" task at a time,
// started a short delay after the first hit it serves, takes every recorded key and touches
// them in batches. One task per hit would cost more than the lookup itself (an allocation, a
// wake-up of a pool thread and an exclusive LRU lock per hit, which makes every concurrent
// lookup wait), so touches are coalesced.
//
// Thread safety: any thread. Hits of different threads go to different shards (picked per
// thread), each with its own small lock, so they rarely meet.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace cloud::velkit {

class pending_touches {
 public:
  // At most this many keys wait per shard; a hit beyond it is not touched (the item keeps
  // its place, as if the hit had come a little earlier).
  static constexpr std::size_t shard_capacity = 4096;

  // Records the key. True when the caller must post the task that takes them: exactly one
  // caller sees true between two take_all() calls.
  bool add(const std::string& key) {
    shard& mine = shards_[shard_index()];
    {
      std::lock_guard lock(mine.mutex);
      if (mine.keys.size() >= shard_capacity) return false;
      mine.keys.push_back(key);
    }
    if (posted_.load(std::memory_order_relaxed)) return false;
    return !posted_.exchange(true);
  }

  // Every recorded key. A key recorded after the flag is reset makes its recorder post
  // again, so no key is left waiting without a task to take it.
  std::vector<std::string> take_all() {
    posted_.store(false);
    std::vector<std::string> keys;
    for (auto& s : shards_) {
      std::vector<std::string> taken;
      {
        std::lock_guard lock(s.mutex);
        taken.swap(s.keys);
      }
      if (keys.empty()) {
        keys = std::move(taken);
      } else {
        keys.insert(keys.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
      }
    }
    return keys;
  }

 private:
  static constexpr std::size_t shard_count = 16;

  struct alignas(64) shard {
    std::mutex mutex;
    std::vector<std::string> keys;  // guarded by mutex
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
