// Checks of virtual slot orders, which are the ABI of the exported interfaces: slot_of reads
// the slot index out of a pointer to a virtual member function (Itanium C++ ABI: it holds 1
// plus the byte offset of the slot in the virtual table), and expect_slots_from_2 checks a
// table of operations against slots 2, 3, ... (0 and 1 are the two destructors). Header-only
// and free of the library, so tests compiled against the public headers alone can use it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

template <typename F>
std::ptrdiff_t slot_of(F member) {
  struct {
    std::ptrdiff_t ptr;
    std::ptrdiff_t adj;
  } rep;
  static_assert(sizeof(member) == sizeof(rep));
  std::memcpy(&rep, &member, sizeof rep);
  EXPECT_EQ(rep.ptr & 1, 1) << "not a virtual member";
  return (rep.ptr - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

using slot_table = std::vector<std::pair<std::string, std::ptrdiff_t>>;

inline void expect_slots_from_2(const slot_table& slots) {
  for (std::size_t i = 0; i < slots.size(); ++i)
    EXPECT_EQ(slots[i].second, static_cast<std::ptrdiff_t>(i + 2)) << slots[i].first;
}

}  // namespace testing_support
