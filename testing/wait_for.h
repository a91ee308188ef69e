// Waits for a condition instead of sleeping: polls with a short back-off until the
// predicate holds or the deadline passes (generous: on a busy machine a test may be held back
// for many seconds, and only a failing test waits it out). Returns whether it held.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

template <typename Predicate>
bool wait_for(Predicate&& predicate, std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto pause = std::chrono::microseconds(50);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= until) return predicate();
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
  return true;
}

}  // namespace testing_support
