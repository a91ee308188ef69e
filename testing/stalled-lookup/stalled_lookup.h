// A name service that does not answer, for one host name: the look-up of a stalled name
// waits for as long as the test wants, then answers that the name is unknown (EAI_NONAME);
// every other name goes on to the C library at once. Two ways in:
// - linked into a test program (velinor_stalled_lookup, an object library, so that its
//   getaddrinfo comes before the C library's): stall() and release() below;
// - preloaded into another process (velinor_stalled_lookup_preload, LD_PRELOAD): the host
//   name in STALLED_LOOKUP_HOST stalls for the life of the process, and each look-up that
//   stalls creates the file named by STALLED_LOOKUP_MARK, if set, so that the test sees it.
// Any thread.
#pragma once

#include <cstddef>
#include <string>

namespace testing_support::stalled_lookup {

// From now on a look-up of `name` waits until release(), which makes it fail.
void stall(const std::string& name);

// The look-ups waiting right now.
std::size_t waiting();

// Lets every waiting look-up go on and stalls no name any more.
void release();

}  // namespace testing_support::stalled_lookup
