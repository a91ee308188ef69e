/*
 * Replaces global operator new and delete so every allocation bumps one process-wide counter,
 * which report_allocations turns into a benchmark counter per unit of work.
 */
#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> counted{0};
}

void* operator new(std::size_t size) {
  counted.fetch_add(1, std::memory_order_relaxed);
  // A request of size zero still gets a distinct non-null block.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace bench_support {

long allocations() {
  return counted.load(std::memory_order_relaxed);
}

void report_allocations(benchmark::State& state, const char* name, long before, long per_iteration) {
  // Example: 300 allocations over 100 iterations with per_iteration 3 gives 1.0.
  state.counters[name] =
      static_cast<double>(allocations() - before) / static_cast<double>(state.iterations() * per_iteration);
}

}  // namespace bench_support
