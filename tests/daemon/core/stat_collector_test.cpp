// The connection statistics collector: one MY_STAT_NOTIFICATION each period with base, in
// and out counted from the connections' notifications, and a quiet end when it goes away.
#include <gtest/gtest.h>

#include "connections_delta.h"
#include "daemon_loop.h"
#include "keeperd.h"
#include "keeperd_standin.h"
#include "stat_collector.h"

namespace {

using testing_support::keeperd_standin_t;

struct counts {
  std::uint64_t base, in, out;
  bool operator==(const counts&) const = default;
};

class StatCollector : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = nd::keeperd_t::create(loop_.io(), standin_.release_daemon_fd());
    ASSERT_TRUE(loop_.run_until_readable(standin_.fd()));
    standin_.receive(qv::NimbusD2KeeperdMessage::GET_CONFIG_REQUEST);
  }
  void TearDown() override { link_->close(); }

  counts next_report() {
    EXPECT_TRUE(loop_.run_until_readable(standin_.fd()));
    const auto message = standin_.receive();
    EXPECT_EQ(message.tag(), qv::NimbusD2KeeperdMessage::MY_STAT_NOTIFICATION);
    EXPECT_FALSE(message.has_config_revision());
    const auto& c = message.stat().connections();
    return {c.base(), c.in(), c.out()};
  }

  daemon_loop_t loop_;
  keeperd_standin_t standin_;
  std::shared_ptr<nd::keeperd_t> link_;
};

TEST_F(StatCollector, ReportsBaseInAndOutEveryPeriod) {
  nd::stat_collector_t collector(loop_.io(), *link_);
  // Three clients come and one goes within the first period.
  for (int delta : {+1, +1, +1, -1})
    nd::connections_delta(delta);
  EXPECT_EQ(next_report(), (counts{2, 3, 1}));
  // Nothing changes: base stays, in and out are reported as 0 (present).
  EXPECT_EQ(next_report(), (counts{2, 0, 0}));
  // A client that comes and goes within one period.
  nd::connections_delta(+1);
  nd::connections_delta(-1);
  EXPECT_EQ(next_report(), (counts{2, 1, 1}));
  EXPECT_FALSE(loop_.status());
}

TEST_F(StatCollector, EndsQuietlyWhenDestroyedWhileTheLoopRuns) {
  {
    nd::stat_collector_t collector(loop_.io(), *link_);
    nd::connections_delta(+1);
  }
  // The cancelled wait completes after the collector is gone: no failure, no report (the
  // first report below is the new collector's), and no longer subscribed.
  nd::connections_delta(+1);
  loop_.run_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_FALSE(loop_.status());
  EXPECT_FALSE(testing_support::wait_for_eof(standin_.fd(), std::chrono::milliseconds(0)));

  nd::stat_collector_t fresh(loop_.io(), *link_);
  EXPECT_EQ(next_report(), (counts{0, 0, 0}));
}

}  // namespace
