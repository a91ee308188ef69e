// The endpoint rotation: shuffled order, cycles, multiset equality of new lists.
#include "connector/endpoint-container.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace cloud::velkit {

// Copies the container's private order while holding the container's own mutex, so the tests can
// compare it with what next() returns.
struct endpoint_container_access {
  static std::vector<std::string> order(const endpoint_container& c) {
    std::lock_guard<std::mutex> lock(c.mutex_);
    return c.endpoints_;
  }
};

namespace {

// Calls next() n times and returns the endpoints in call order, so one cycle's sequence can be
// compared in a single assertion.
std::vector<std::string> take(const endpoint_container& c, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(c.next());
  return out;
}

TEST(EndpointContainer, CyclesThroughTheShuffledListStartingAtItsSecondEntry) {
  const std::vector<std::string> given = {"https://a:1", "https://b:2", "https://c:3", "https://d:4"};
  for (int round = 0; round < 20; ++round) {  // several shuffles, whatever order they give
    endpoint_container c;
    ASSERT_TRUE(c.set_new_endpoints(given));
    const auto order = endpoint_container_access::order(c);
    auto sorted = order;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, given);  // a permutation of the given list
    // The first next() gives the second entry, and the sequence wraps after four. For example, an
    // order of {c, a, d, b} yields a, d, b, c, a, d, b, c.
    const std::vector<std::string> expected = {order[1], order[2], order[3], order[0],
                                               order[1], order[2], order[3], order[0]};
    EXPECT_EQ(take(c, 8), expected);
  }
}

// With a single entry, the second entry wraps to index 1 % 1 = 0, so every call returns the same
// endpoint.
TEST(EndpointContainer, OneEndpointIsAlwaysTheNext) {
  endpoint_container c;
  ASSERT_TRUE(c.set_new_endpoints({"https://only:443"}));
  EXPECT_EQ(take(c, 3), (std::vector<std::string>{"https://only:443", "https://only:443", "https://only:443"}));
}

TEST(EndpointContainer, ANewListCountsOnlyWhenItDiffersAsAMultiset) {
  struct row {
    const char* name;
    std::vector<std::string> first;
    std::vector<std::string> second;
    bool changed;
  };
  const std::vector<row> rows = {
      {"same texts, other order",
       {"https://a:1", "https://b:2", "https://c:3"},
       {"https://c:3", "https://a:1", "https://b:2"},
       false},
      {"same multiset",
       {"https://a:1", "https://a:1", "https://b:2"},
       {"https://a:1", "https://b:2", "https://a:1"},
       false},
      {"other multiplicity",
       {"https://a:1", "https://a:1", "https://b:2"},
       {"https://a:1", "https://b:2", "https://b:2"},
       true},
      {"one text replaced", {"https://a:1", "https://b:2"}, {"https://a:1", "https://b:3"}, true},
      {"one more", {"https://a:1"}, {"https://a:1", "https://a:1"}, true},
      {"byte order, not case", {"https://A:1"}, {"https://a:1"}, true},
      {"emptied", {"https://a:1"}, {}, true},
      {"empty to empty", {}, {}, false},
  };
  // Each row uses a fresh container, so no row's shuffle or cycle position carries into the next
  // row.
  for (const auto& r : rows) {
    endpoint_container c;
    c.set_new_endpoints(r.first);
    const auto before = endpoint_container_access::order(c);
    std::vector<std::string> cycle_before;
    // One next() moves the position forward, so an unchanged list can be seen to keep that
    // position rather than restart.
    if (!before.empty()) cycle_before.push_back(c.next());
    EXPECT_EQ(c.set_new_endpoints(r.second), r.changed) << r.name;
    if (!r.changed) {
      // Nothing changed: the order and the position in the cycle are kept.
      EXPECT_EQ(endpoint_container_access::order(c), before) << r.name;
      if (before.size() > 1) {
        // After one call the next index is 2 % size. With three entries that is before[2], and
        // with two entries it wraps to before[0].
        EXPECT_EQ(c.next(), before[2 % before.size()]) << r.name;
      }
    } else if (!r.second.empty()) {
      // A changed list starts its new shuffled order at index 1 % size. With one entry that is
      // index 0.
      EXPECT_EQ(c.next(), endpoint_container_access::order(c)[1 % r.second.size()]) << r.name;
    }
  }
}

TEST(EndpointContainer, AnEmptyContainerRefusesNext) {
  endpoint_container never_filled;
  try {
    never_filled.next();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "endpoint container is empty");
  }
  // Emptying a filled container counts as a change, and it leaves next() throwing just as a
  // never-filled container does.
  endpoint_container emptied;
  ASSERT_TRUE(emptied.set_new_endpoints({"https://a:1", "https://b:2"}));
  ASSERT_TRUE(emptied.set_new_endpoints({}));
  EXPECT_THROW(emptied.next(), std::runtime_error);
}

}  // namespace
}  // namespace cloud::velkit
