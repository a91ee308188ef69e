// The memory of one in-memory store (its map nodes, key texts and recency list): blocks of a
// few sizes carved from large chunks, so that the items of a store lie close together and a
// lookup touches fewer cache lines and pages than with items spread over the whole heap
// among everything else the library allocates. A released block is reused by the store's
// next item; the chunks stay until the store goes, so the store keeps the memory of its
// largest size (which its owner bounds). Every allocation and release takes the pool's own
// lock, so items may be freed after the store's locks are released.
//
// Under the address sanitizer the store uses the global heap instead, so that the sanitizer
// sees the lifetime of each node and key.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <mutex>

namespace cloud::velkit {

class store_memory final : public std::pmr::memory_resource {
 public:
  store_memory() = default;
  store_memory(const store_memory&) = delete;
  store_memory& operator=(const store_memory&) = delete;

  // What a store allocates from.
  std::pmr::memory_resource* resource() {
#if defined(__SANITIZE_ADDRESS__)
    return std::pmr::new_delete_resource();
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return std::pmr::new_delete_resource();
#else
    return this;
#endif
#else
    return this;
#endif
  }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    std::lock_guard lock(mutex_);
    return pool_.allocate(bytes, alignment);
  }
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override {
    std::lock_guard lock(mutex_);
    pool_.deallocate(block, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::mutex mutex_;
  std::pmr::unsynchronized_pool_resource pool_;
};

}  // namespace cloud::velkit
