// The per-thread objects that hot paths reuse: a thread gets its own object back from lease
// to lease, a nested lease on the same thread never shares the outer one's, and storage grown
// by a large input is trimmed when the object is given back.
#include "url-tools/thread-reused.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using cloud::velkit::url_tools::thread_reused;

struct trim_large {
  void operator()(std::string& text) const noexcept {
    if (text.capacity() > 1024) std::string().swap(text);
  }
};
using reused_text = thread_reused<std::string, trim_large>;

TEST(ThreadReused, OneObjectPerThreadNeverSharedByNestedLeases) {
  const std::string* outer_object = nullptr;
  {
    reused_text outer;
    outer_object = &*outer;
    *outer = "outer";
    {
      reused_text nested;  // an embedding program's callback checking from inside a check
      EXPECT_NE(&*nested, outer_object);
      *nested = "nested";
    }
    EXPECT_EQ(*outer, "outer");
  }
  {
    reused_text again;
    EXPECT_EQ(&*again, outer_object);
    EXPECT_EQ(*again, "outer");  // kept as it was: the user writes it before reading
    again->assign(4096, 'x');
  }
  {
    reused_text trimmed;
    EXPECT_LE(trimmed->capacity(), 1024u);
  }
  const std::string* other_thread_object = nullptr;
  std::thread([&] {
    reused_text theirs;
    other_thread_object = &*theirs;
  }).join();
  EXPECT_NE(other_thread_object, outer_object);
}

}  // namespace
