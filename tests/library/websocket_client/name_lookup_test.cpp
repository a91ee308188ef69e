// The WebSocket channel's name look-ups, which nobody waits for: a cancelled look-up never
// calls back, however late its answer; a name service that holds every look-up holds at most
// a few threads, and the look-ups asked for meanwhile wait for one of them; a look-up
// outlives the object that asked for it.
#include "websocket_client/name-lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stalled_lookup.h"
#include "thread_count.h"
#include "wait_for.h"

namespace {

using cloud::velkit::name_lookup;
namespace stalled_lookup = testing_support::stalled_lookup;
using testing_support::wait_for;

constexpr char stalled_host[] = "stalled-lookup.invalid";

struct release_at_end {
  ~release_at_end() { stalled_lookup::release(); }
};

// How one look-up ended: not yet, or with an error (the stalled name is unknown) or an address.
struct outcome {
  std::atomic<int> calls{0};
  std::atomic<bool> failed{false};
};

name_lookup::handler noting(outcome& out) {
  return [&out](const boost::system::error_code& ec, const name_lookup::results_type&) {
    out.failed = static_cast<bool>(ec);
    ++out.calls;
  };
}

TEST(NameLookup, HeldLookUpsHoldFewThreadsAndCancelledOnesNeverCallBack) {
  const release_at_end release;
  std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first thread
  const std::size_t threads_before = testing_support::thread_count();
  stalled_lookup::stall(stalled_host);
  auto lookups = name_lookup::create();

  // More held look-ups than threads: the rest wait, and so does one the name service would
  // answer at once.
  constexpr unsigned held = name_lookup::max_threads + 2;
  std::vector<outcome> outcomes(held);
  std::vector<std::shared_ptr<name_lookup::request>> requests;
  for (auto& out : outcomes)
    requests.push_back(lookups->resolve(stalled_host, "443", noting(out)));
  outcome loopback;
  const auto loopback_request = lookups->resolve("127.0.0.1", "443", noting(loopback));
  ASSERT_TRUE(wait_for([] { return stalled_lookup::waiting() == name_lookup::max_threads; }));
  EXPECT_EQ(testing_support::thread_count(), threads_before + name_lookup::max_threads);
  EXPECT_EQ(loopback.calls, 0);

  // Cancelled: one under way and one waiting for a thread. The object that asked goes too.
  requests[0]->cancel();
  requests[held - 1]->cancel();
  lookups.reset();
  stalled_lookup::release();

  ASSERT_TRUE(wait_for([&] { return testing_support::thread_count() == threads_before; }));
  EXPECT_EQ(outcomes[0].calls, 0);
  EXPECT_EQ(outcomes[held - 1].calls, 0);
  for (unsigned i = 1; i + 1 < held; ++i) {
    EXPECT_EQ(outcomes[i].calls, 1) << i;
    EXPECT_TRUE(outcomes[i].failed) << i;  // a stalled name is unknown once let go
  }
  EXPECT_EQ(loopback.calls, 1);
  EXPECT_FALSE(loopback.failed);
}

}  // namespace
