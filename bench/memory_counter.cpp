/*
 * Replaces the global operator new and delete so that bytes still held, and the most held at once,
 * are counted in relaxed atomics. Sizes come from malloc_usable_size, so allocating and freeing a
 * block move the count by the same amount.
 */
#include "memory_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> live{0};
std::atomic<long> peak{0};

}  // namespace

void* operator new(std::size_t size) {
  // A zero-byte request still gets a distinct non-null block.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const auto usable = static_cast<long>(malloc_usable_size(p));
  const long now = live.fetch_add(usable, std::memory_order_relaxed) + usable;
  long highest = peak.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads highest, so the loop stops once peak is at least now.
  while (now > highest && !peak.compare_exchange_weak(highest, now, std::memory_order_relaxed)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  live.fetch_sub(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  if (p == nullptr) return;
  live.fetch_sub(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

namespace bench_support {

long live_bytes() {
  return live.load(std::memory_order_relaxed);
}
long peak_bytes() {
  return peak.load(std::memory_order_relaxed);
}
void reset_peak_bytes() {
  // Peak restarts at the current live total, so peak minus an earlier live_bytes() is what new
  // work added.
  peak.store(live.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace bench_support
