// Finds the entries of a collected metric message by name (their order is not fixed).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "messages/velkit-protocol-client-statistics.pb.h"

namespace metric_test {

namespace report = ::velkit::protocol::velkit_statistics;

inline const report::metric* nested(const report::metric& m, const std::string& name) {
  for (const auto& n : m.nested_metrics())
    if (n.name() == name) return &n;
  return nullptr;
}

// The nested metric at the path below `m`; fails the test when a level is missing.
template <typename... Names>
const report::metric& at(const report::metric& m, const std::string& first, const Names&... rest) {
  const auto* n = nested(m, first);
  if (n == nullptr) {
    ADD_FAILURE() << "no nested metric \"" << first << "\" in \"" << m.name() << "\"";
    static const report::metric empty;
    return empty;
  }
  if constexpr (sizeof...(rest) == 0) {
    return *n;
  } else {
    return at(*n, rest...);
  }
}

// The hit of the named counter, or -1 when the counter is not listed.
inline std::int64_t hits(const report::metric& m, const std::string& name) {
  for (const auto& h : m.hit_counters())
    if (h.name() == name) return static_cast<std::int64_t>(h.hit());
  return -1;
}

inline const report::mean_counter* mean(const report::metric& m, const std::string& name) {
  for (const auto& c : m.mean_counters())
    if (c.name() == name) return &c;
  return nullptr;
}

}  // namespace metric_test
