// Counts allocations made through the global operator new, which allocation_counter.cpp
// replaces, so that a benchmark can report allocations per operation. Link that file into
// a benchmark program to use this.
#pragma once

#include <benchmark/benchmark.h>

namespace bench_support {

long allocations();

// Sets counter `name` to the allocations made since `before`, per `per_iteration` units
// of each benchmark iteration.
void report_allocations(benchmark::State& state, const char* name, long before, long per_iteration = 1);

}  // namespace bench_support
