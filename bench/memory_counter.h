// Counts the bytes held through the global operator new, which memory_counter.cpp replaces,
// and the most held at once since the last reset, so that a benchmark can report what an
// operation takes at its peak and keeps. Link that file into a benchmark program to use this.
#pragma once

namespace bench_support {

// Bytes allocated through operator new and not yet released (usable sizes).
long live_bytes();
// The most live_bytes() has been since the last reset_peak_bytes().
long peak_bytes();
void reset_peak_bytes();

}  // namespace bench_support
