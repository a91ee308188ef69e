// The in-memory store under both result caches: keyed items in recency order (front: least
// recently used), each stamped with the time of its last insert or touch and the time of
// its last insert, which the owner's lifetime rule uses. The store enforces no size limit
// and no lifetime itself: its owner calls shrink_to_size and remove_expired.
//
// Thread safety: every operation may be called from any thread. mutex_ guards map_, the
// items' keys and values and their insertion times; lookups take it shared, changes of
// items exclusive. list_mutex_, taken after mutex_, guards the recency order and the last
// access times: a touch takes mutex_ shared and list_mutex_, so it never stops a lookup. No
// operation holds another lock with them.
// Operations on many items (shrink_to_size, remove_expired, the batch touch) hold the locks
// for one batch of items at a time, unlink items under them and free their memory after
// releasing them, and clear swaps the whole store out: a lookup never waits for more than
// one batch. Nodes, key texts and list entries come from the store's own memory
// (store-memory.h), so that its items lie close together.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cache/store-memory.h"
#include "cache/writer-preferring-mutex.h"
#include "qvlog/log.h"

namespace cloud::velkit {

// `Mutex` is a reader-writer lock: writer_preferring_mutex, whose shared acquisition is one
// atomic operation when no writer waits (boost::shared_mutex takes an internal mutex for every
// shared acquisition and release, which serialises concurrent lookups) and under which a
// waiting writer keeps new readers out (std::shared_mutex lets them in, so under a steady
// stream of lookups an add, a touch batch or a shrink waited for seconds).
template <typename T, typename Mutex = writer_preferring_mutex>
class lru_cache {
 public:
  static constexpr std::size_t default_batch_size = 1024;

  using mutex_type = Mutex;

  using clock = std::chrono::steady_clock;
  // The text of a key as the store holds it: from the store's own memory pool.
  using key_text = std::pmr::string;

  // An item as get_item_info shows it.
  struct item_info {
    clock::time_point last_access_time;  // last insert, replace or touch
    clock::time_point insertion_time;    // last insert or replace: the base of the lifetime
    T value;
    const key_text* key;  // the key held by the item's map_ entry
  };

 private:
  // An item's place in the recency order; its value is kept in its map_ entry, so a lookup
  // reads the entry alone.
  struct node {
    clock::time_point last_access_time;
    clock::time_point insertion_time;
    const key_text* key;  // the key held by the item's map_ entry
  };
  using list_type = std::list<node, std::pmr::polymorphic_allocator<node>>;

 public:
  // Where a looked-up item was, for its later touch: valid while no item has been removed
  // since (the store counts removals), so the touch needs no second look-up of the key.
  struct touch_token {
    typename list_type::const_iterator position{};
    std::uint64_t removals = ~std::uint64_t{0};  // no item: the touch looks the key up
  };
  // A touch to apply: the key, and the token of its look-up (or a default one).
  struct touch {
    std::string_view key;
    touch_token token;
  };

  // `batch_size`: items removed or touched under one hold of the exclusive lock by the
  // operations on many items; the default is about a millisecond of work.
  explicit lru_cache(const qvlog::sublogger& logger, std::size_t batch_size = default_batch_size)
      : logger_(logger),
        batch_size_(std::max<std::size_t>(batch_size, 1)),
        map_(memory_.resource()),
        list_(memory_.resource()) {}
  lru_cache(const lru_cache&) = delete;
  lru_cache& operator=(const lru_cache&) = delete;

  // Throws std::runtime_error "different map and list sizes" when map_ and list_ disagree.
  std::size_t get_size() const {
    std::shared_lock lock(mutex_);
    std::lock_guard list_lock(list_mutex_);
    const std::size_t size = map_.size();
    if (size != list_.size()) throw std::runtime_error("different map and list sizes");
    return size;
  }

  // Whether the store holds no item, read without the lock: the count as of the latest change
  // that completed (a lookup that finds it empty skips taking the lock).
  bool empty() const { return count_.load(std::memory_order_acquire) == 0; }

  // A copy of the value; no touch.
  std::optional<T> get_item(const std::string& key) const {
    std::shared_lock lock(mutex_);
    const auto found = map_.find(std::string_view(key));
    if (found == map_.end()) return std::nullopt;
    return found->second.value;
  }

  // A copy of the value and, in `token`, where the item is for its touch; no touch.
  std::optional<T> get_item(const std::string& key, touch_token& token) const {
    std::shared_lock lock(mutex_);
    const auto found = map_.find(std::string_view(key));
    if (found == map_.end()) return std::nullopt;
    token = touch_token{found->second.position, removals_};
    return found->second.value;
  }

  // Whether the value of one of `keys` satisfies `test`, looked up under one shared lock
  // (as many get_item calls would, without taking the lock again for each key).
  template <typename Keys, typename Test>
  bool any_item(const Keys& keys, Test&& test) const {
    std::shared_lock lock(mutex_);
    for (const auto& key : keys) {
      const auto found = map_.find(std::string_view(key));
      if (found != map_.end() && test(found->second.value)) return true;
    }
    return false;
  }

  // A copy of the whole item (its key pointer cleared), for readers of the two times.
  std::optional<item_info> get_item_info(const std::string& key) const {
    std::shared_lock lock(mutex_);
    std::lock_guard list_lock(list_mutex_);
    const auto found = map_.find(std::string_view(key));
    if (found == map_.end()) return std::nullopt;
    const node& item = *found->second.position;
    return item_info{item.last_access_time, item.insertion_time, found->second.value, nullptr};
  }

  // The keys from the least to the most recently used.
  std::vector<std::string> keys() const {
    std::shared_lock lock(mutex_);
    std::lock_guard list_lock(list_mutex_);
    std::vector<std::string> keys;
    keys.reserve(list_.size());
    for (const auto& item : list_)
      keys.emplace_back(*item.key);
    return keys;
  }

  // Inserts the key or replaces its value; the item becomes the most recent, both times now.
  void add_item(const std::string& key, const T& value) {
    std::unique_lock lock(mutex_);
    std::lock_guard list_lock(list_mutex_);
    const auto now = clock::now();
    const auto found = map_.find(std::string_view(key));
    if (found != map_.end()) {
      auto& item = *found->second.position;
      item.last_access_time = now;
      item.insertion_time = now;
      found->second.value = value;
      list_.splice(list_.end(), list_, found->second.position);
      return;
    }
    const auto position = list_.insert(list_.end(), node{now, now, nullptr});
    try {
      const auto entry = map_.emplace(std::piecewise_construct, std::forward_as_tuple(std::string_view(key)),
                                      std::forward_as_tuple(map_entry{position, value}))
                             .first;
      position->key = &entry->first;
      count_changed();
    } catch (...) {
      list_.erase(position);
      throw;
    }
  }

  // Touch: the item becomes the most recent and its last access time now; its insertion time
  // stays. An absent key changes nothing.
  void update_last_access_time(const std::string& key) {
    std::shared_lock lock(mutex_);  // lookups go on meanwhile: a touch only moves list nodes
    std::lock_guard list_lock(list_mutex_);
    touch_one(std::string_view(key), clock::now());
  }

  // Touches many keys (texts, or touches with the tokens of their look-ups), in order,
  // taking the lock once per batch of them so that lookups interleave with a long list.
  template <typename Keys>
  void update_last_access_time(const Keys& keys) requires requires {
    keys.size();
  }
  {
    for (std::size_t from = 0; from < keys.size(); from += batch_size_) {
      std::shared_lock lock(mutex_);  // lookups go on meanwhile: a touch only moves list nodes
      std::lock_guard list_lock(list_mutex_);
      const auto now = clock::now();
      for (std::size_t i = from; i < std::min(keys.size(), from + batch_size_); ++i)
        touch_one(keys[i], now);
    }
  }

  // True when the key was there.
  bool remove_item(const std::string& key) {
    std::unique_lock lock(mutex_);
    std::lock_guard list_lock(list_mutex_);
    const auto found = map_.find(std::string_view(key));
    if (found == map_.end()) return false;
    erase_item(found);
    return true;
  }

  // Removes the keys that are there, in list order, under one exclusive lock.
  void remove_items(const std::vector<std::string>& keys) {
    std::unique_lock lock(mutex_);
    std::lock_guard list_lock(list_mutex_);
    for (const auto& key : keys) {
      const auto found = map_.find(std::string_view(key));
      if (found != map_.end()) erase_item(found);
    }
  }

  // Removes items from the least recently used end until at most `target` remain. The
  // items go in batches, each under its own exclusive lock, so lookups wait for one batch
  // at most; each batch takes the least recently used items of that moment, so the items
  // left are the most recently used ones, as with one long hold of the lock.
  void shrink_to_size(std::size_t target) {
    for (bool more = true; more;) {
      unlinked doomed(memory_.resource());  // freed after the lock is released
      std::unique_lock lock(mutex_);
      std::lock_guard list_lock(list_mutex_);
      for (std::size_t n = 0; n < batch_size_ && !list_.empty() && target < map_.size(); ++n)
        unlink(list_.begin(), doomed);
      more = !list_.empty() && target < map_.size();
    }
  }

  // Removes every item whose insertion time is not after `threshold`; returns how many.
  // The whole list is walked under the shared lock, which lookups share (recency order is
  // not insertion order, so the walk never stops early); the expired items are then removed
  // in batches under the exclusive lock, each checked again, since an item replaced since
  // the walk has a new insertion time.
  std::size_t remove_expired(clock::time_point threshold) {
    std::vector<std::string> expired;
    {
      std::shared_lock lock(mutex_);
      std::lock_guard list_lock(list_mutex_);
      for (const auto& item : list_) {
        const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(threshold - item.insertion_time);
        if (d.count() < 0) {
          QVLOG(logger_, qvlog::levels::dbg3) << "item is up to date: " << *item.key << ", it will expire in "
                                              << (-d.count() / 1'000'000'000) << " seconds";
        } else {
          expired.emplace_back(*item.key);
        }
      }
    }
    std::size_t count = 0;
    for (std::size_t from = 0; from < expired.size(); from += batch_size_) {
      unlinked doomed(memory_.resource());  // freed after the lock is released
      std::unique_lock lock(mutex_);
      std::lock_guard list_lock(list_mutex_);
      for (std::size_t i = from; i < std::min(expired.size(), from + batch_size_); ++i) {
        const auto found = map_.find(std::string_view(expired[i]));
        if (found == map_.end()) continue;
        const auto d =
            std::chrono::duration_cast<std::chrono::nanoseconds>(threshold - found->second.position->insertion_time);
        if (d.count() < 0) continue;
        QVLOG(logger_, qvlog::levels::dbg)
            << "item expired: " << expired[i] << " by " << (d.count() / 1'000'000'000) << " seconds";
        unlink(found->second.position, doomed);
        ++count;
      }
    }
    return count;
  }

  void clear() {
    map_type map(memory_.resource());
    list_type list(memory_.resource());
    {
      std::unique_lock lock(mutex_);
      std::lock_guard list_lock(list_mutex_);
      map_.swap(map);
      list_.swap(list);
      ++removals_;
      count_changed();
    }
  }

 private:
  // Looked up by a text or a view of one (the touches of hits come as views). Not noexcept,
  // like std::hash of a string, so that the map keeps each node's hash code and a probe
  // compares codes before texts.
  struct key_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
  };
  struct map_entry {
    typename list_type::iterator position;
    T value;
  };
  using map_type = std::unordered_map<key_text, map_entry, key_hash, std::equal_to<>,
                                      std::pmr::polymorphic_allocator<std::pair<const key_text, map_entry>>>;

  // Items taken out under the lock, freed when this goes out of scope after the lock.
  struct unlinked {
    explicit unlinked(std::pmr::memory_resource* pool) : items(pool) {}
    std::vector<typename map_type::node_type> keys;
    list_type items;
  };

  // Caller holds the exclusive lock. Logs, removes the item and its map entry.
  typename map_type::iterator erase_item(typename map_type::iterator position) {
    QVLOG(logger_, qvlog::levels::dbg) << "remove item from cache: " << position->first;
    list_.erase(position->second.position);
    ++removals_;
    const auto next = map_.erase(position);
    count_changed();
    return next;
  }

  // Caller holds the exclusive lock. Logs and moves the item and its map entry into
  // `doomed`; returns the list position after it.
  typename list_type::iterator unlink(typename list_type::iterator position, unlinked& doomed) {
    QVLOG(logger_, qvlog::levels::dbg) << "remove item from cache: " << *position->key;
    const auto next = std::next(position);
    doomed.keys.emplace_back();  // the only step that may throw comes before any change
    doomed.keys.back() = map_.extract(*position->key);
    doomed.items.splice(doomed.items.end(), list_, position);
    ++removals_;
    count_changed();
    return next;
  }

  // Caller holds the exclusive lock. A token taken since the latest removal still designates
  // its item (no list node was freed since): it is moved without looking the key up.
  void touch_one(const touch& t, clock::time_point now) {
    if (t.token.removals != removals_) return touch_one(t.key, now);
    const auto position = list_.erase(t.token.position, t.token.position);  // the mutable iterator
    list_.splice(list_.end(), list_, position);
    position->last_access_time = now;
  }
  void touch_one(std::string_view key, clock::time_point now) {
    const auto found = map_.find(std::string_view(key));
    if (found == map_.end()) return;
    list_.splice(list_.end(), list_, found->second.position);
    found->second.position->last_access_time = now;
  }

  const qvlog::sublogger& logger_;
  const std::size_t batch_size_;
  store_memory memory_;  // before map_ and list_, which allocate from it
  // Caller holds the exclusive lock: publishes the count for empty().
  void count_changed() { count_.store(map_.size(), std::memory_order_release); }

  mutable Mutex mutex_;
  // Taken after mutex_ by whatever reads or changes the recency order or the last access
  // times: a touch holds mutex_ shared and this one, so lookups, which read only map_ and
  // the items' values, run on while touches are applied.
  mutable std::mutex list_mutex_;
  map_type map_;
  list_type list_;
  std::uint64_t removals_ = 0;  // guarded by mutex_: removals so far, for the touch tokens
  std::atomic<std::size_t> count_{0};
};

}  // namespace cloud::velkit
