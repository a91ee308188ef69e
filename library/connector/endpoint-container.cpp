/*
 * Holds a shuffled endpoint list and hands endpoints out in rotation under mutex_. A list that
 * differs in content is copied in and reshuffled, and its cursor is reset to the start.
 */
#include "connector/endpoint-container.h"

#include <algorithm>
#include <random>
#include <stdexcept>

namespace cloud::velkit {

bool endpoint_container::set_new_endpoints(std::vector<std::string> const& endpoints) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (endpoints.size() != endpoints_.size()) {
    set_new_endpoints_impl(endpoints);
    return true;
  }
  // Sorting both copies makes a mere reordering count as no change, so the current cycle and
  // cursor stay.
  auto given = endpoints;
  auto held = endpoints_;
  std::sort(given.begin(), given.end());
  std::sort(held.begin(), held.end());
  if (given == held) return false;
  set_new_endpoints_impl(endpoints);
  return true;
}

std::string endpoint_container::next() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (endpoints_.empty()) throw std::runtime_error("endpoint container is empty");
  // The cursor moves before it is read: after a reshuffle to a, b, c, the calls return b, c, then
  // a.
  if (++current_ == endpoints_.end()) current_ = const_cast<std::vector<std::string>&>(endpoints_).begin();
  return *current_;
}

void endpoint_container::set_new_endpoints_impl(std::vector<std::string> const& endpoints) {
  endpoints_ = endpoints;
  reshuffle();
}

void endpoint_container::reshuffle() {
  std::random_device device("default");
  std::mt19937 engine(device());
  std::shuffle(endpoints_.begin(), endpoints_.end(), engine);
  current_ = endpoints_.begin();
}

}  // namespace cloud::velkit
