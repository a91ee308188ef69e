// The keys of cache hits whose touch (the move to the most recent end of the LRU) has not
// run yet. A hit only records its key here; one "update_last_access_time" task at a time,
// started a short delay after the first hit it serves, takes every recorded key and touches
// them in batches. One task per hit would cost more than the lookup itself (an allocation, a
// wake-up of a pool thread and an exclusive LRU lock per hit, which makes every concurrent
// lookup wait), so touches are coalesced.
//
// Every hit counts: touches are applied in the order taken, and a key touched again moves
// again, so the LRU ends in hit order. A hit copies its key into a slot of its thread's shard
// whose text storage is reused from take to take (two sets of slots per shard: the hits fill
// one while the taker applies the other), so recording a hit allocates nothing once the slots
// have grown; a key hit again right after itself is recorded once. What waits is bounded: a
// shard that reaches shard_capacity keys or shard_bytes bytes of keys tells its recorder to
// take and apply the keys at once instead of waiting for the task, and slots grown by a long
// key give their storage back once applied.
//
// Thread safety: add() from any thread. Hits of different threads go to different shards
// (picked per thread), each with its own small lock, so they rarely meet. take() and
// take_all() are called by one thread at a time (the owner serialises them).
#pragma once

#include <atomic>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace cloud::velkit {

// A touch without a token: the key alone.
struct key_touch {
  std::string_view key;
  std::nullptr_t token = nullptr;
};

// `Touch`: what a taker receives per key, an aggregate of the key (`key`, a view) and a
// token of the hit's look-up (`token`) that lets the touch skip looking the key up again.
template <typename Touch = key_touch>
class pending_touches {
  using token_type = decltype(Touch::token);

 public:
  // Keys, and bytes of keys, per shard before its recorder applies them itself.
  static constexpr std::size_t shard_capacity = 4096;
  static constexpr std::size_t shard_bytes = 1024 * 1024;

  enum class recorded {
    waiting,   // a task is posted already
    post,      // the caller must post the task that takes the keys (one caller between two takes)
    take_now,  // the caller's shard is full: the caller takes and applies the keys now
  };

  recorded add(std::string_view key, const token_type& token = token_type{}) {
    shard& mine = shards_[shard_index()];
    bool full = false;
    {
      std::lock_guard lock(mine.mutex);
      slots& filling = mine.filling;
      if (filling.count != 0 && filling.keys[filling.count - 1] == key) {
        filling.tokens[filling.count - 1] = token;  // the latest look-up's
      } else {
        if (filling.count == filling.keys.size()) {
          filling.keys.emplace_back();
          filling.tokens.emplace_back();
        }
        filling.keys[filling.count].assign(key.data(), key.size());
        filling.tokens[filling.count] = token;
        ++filling.count;
        filling.bytes += key.size();
      }
      full = filling.count >= shard_capacity || filling.bytes >= shard_bytes;
    }
    if (full) return recorded::take_now;
    if (posted_.load(std::memory_order_relaxed)) return recorded::waiting;
    return posted_.exchange(true) ? recorded::waiting : recorded::post;
  }

  // Calls `apply` with every recorded key, shard by shard, each shard's keys in hit order
  // (a key may come more than once: its last place is its latest hit), as views valid for
  // the call. A key recorded after the flag is reset makes its recorder post again, so no
  // key is left waiting without a task to take it.
  template <typename Apply>
  void take(Apply&& apply) {
    posted_.store(false);
    for (auto& s : shards_) {
      {
        std::lock_guard lock(s.mutex);
        if (s.filling.count == 0) continue;
        std::swap(s.filling, s.taken);
      }
      views_.clear();
      for (std::size_t i = 0; i < s.taken.count; ++i)
        views_.push_back(Touch{s.taken.keys[i], s.taken.tokens[i]});
      apply(static_cast<const std::vector<Touch>&>(views_));
      s.taken.release();
    }
  }

  // Every recorded key, each once, in the order of its latest hit within its shard.
  std::vector<std::string> take_all() {
    std::vector<std::string> keys;
    take([&](const std::vector<Touch>& taken) {
      std::unordered_set<std::string_view> seen;
      std::vector<std::string> latest_first;
      for (auto touch = taken.rbegin(); touch != taken.rend(); ++touch)
        if (seen.insert(touch->key).second) latest_first.emplace_back(touch->key);
      keys.insert(keys.end(), std::make_move_iterator(latest_first.rbegin()),
                  std::make_move_iterator(latest_first.rend()));
    });
    return keys;
  }

 private:
  static constexpr std::size_t shard_count = 16;
  // A slot whose text grew beyond this gives its storage back when it is taken.
  static constexpr std::size_t kept_key_bytes = 256;

  struct slots {
    std::vector<std::string> keys;   // the first `count` are recorded; the rest wait for reuse
    std::vector<token_type> tokens;  // beside keys
    std::size_t count = 0;
    std::size_t bytes = 0;

    void release() {
      for (std::size_t i = 0; i < count; ++i)
        if (keys[i].capacity() > kept_key_bytes) std::string().swap(keys[i]);
      count = 0;
      bytes = 0;
    }
  };

  struct alignas(64) shard {
    std::mutex mutex;
    slots filling;  // guarded by mutex
    slots taken;    // the taker's
  };

  static std::size_t shard_index() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % shard_count;
    return index;
  }

  shard shards_[shard_count];
  std::vector<Touch> views_;  // the taker's
  std::atomic<bool> posted_{false};
};

}  // namespace cloud::velkit
