/*
 * Tests what a qvlog::record keeps from its constructor (text, level, category and additional
 * infos), what it adds itself (the constructing thread's id and a timestamp), and the defaults and
 * setters of header_info.
 */
#include "qvlog/record.h"

#include <gtest/gtest.h>

#include <future>

#include "os/api.h"

namespace {

// Counts its own destruction in the caller's int, so a test can see when the record that owns it
// lets go of its infos.
struct counting_info : qvlog::additional_info {
  explicit counting_info(int& destroyed) : destroyed_(destroyed) {}
  ~counting_info() override { ++destroyed_; }
  int& destroyed_;
};

TEST(Record, KeepsWhatItWasGiven) {
  // Negative and high levels alike are kept as given, so a record does no filtering of its own.
  for (qvlog::level lvl : {-5, 0, 1, 6, 15}) {
    const std::string message;
    const qvlog::record rec(message, lvl, "", {});
    EXPECT_EQ(rec.get_level(), lvl);
    EXPECT_EQ(rec.message(), "");
    EXPECT_EQ(rec.category(), "");
    EXPECT_EQ(rec.thread_id(), os::api::gettid());
    EXPECT_GT(rec.timestamp().time_since_epoch().count(), 0);
  }
}

TEST(Record, CopyConstructorKeepsTheCallersTextMoveConstructorTakesIt) {
  std::string text = "some text";
  const qvlog::record copied(text, 3, "cat", {});
  EXPECT_EQ(text, "some text");
  EXPECT_EQ(copied.message(), "some text");
  EXPECT_EQ(copied.category(), "cat");

  // Built from an rvalue, the record takes the string's contents and leaves the source empty, as
  // the check below requires.
  const qvlog::record moved(std::move(text), 3, "cat", {});
  EXPECT_TRUE(text.empty());  // NOLINT(bugprone-use-after-move): the contract says so
  EXPECT_EQ(moved.message(), "some text");
}

TEST(Record, TimestampsInOrderAndSettable) {
  const qvlog::record first("a", 6, "c", {});
  const qvlog::record second("b", 6, "c", {});
  EXPECT_LE(first.timestamp(), second.timestamp());

  qvlog::record rec("x", 6, "c", {});
  // A value with nanosecond digits shows that set_timestamp keeps the time exactly, with no
  // rounding.
  const qvlog::time_point exact{std::chrono::nanoseconds(1'700'000'000'123'456'789LL)};
  rec.set_timestamp(exact);
  EXPECT_EQ(rec.timestamp(), exact);
}

TEST(Record, ThreadIdIsTheConstructingThread) {
  std::unique_ptr<qvlog::record> rec;
  std::int64_t constructing = 0;
  // std::launch::async runs the lambda on another thread, and get() waits for it, so rec and
  // constructing are set before the checks read them.
  std::async(std::launch::async, [&] {
    constructing = os::api::gettid();
    rec = std::make_unique<qvlog::record>("t", 6, "c", qvlog::additional_infos{});
  }).get();
  EXPECT_EQ(rec->thread_id(), constructing);
  EXPECT_NE(rec->thread_id(), os::api::gettid());
}

TEST(Record, OwnsItsAdditionalInfos) {
  int destroyed = 0;
  {
    qvlog::additional_infos infos;
    infos.push_back(std::make_unique<counting_info>(destroyed));
    infos.push_back(std::make_unique<counting_info>(destroyed));
    const qvlog::record rec("m", 6, "c", std::move(infos));
    EXPECT_TRUE(infos.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(rec.info().size(), 2u);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 2);
}

TEST(HeaderInfo, DefaultsAndSetters) {
  qvlog::header_info header;
  EXPECT_EQ(header.get_level(), 6);
  EXPECT_EQ(header.message(), "");
  EXPECT_EQ(header.category(), "");
  header.set_message("m");
  header.set_category("c");
  header.set_level(3);
  EXPECT_EQ(header.message(), "m");
  EXPECT_EQ(header.category(), "c");
  EXPECT_EQ(header.get_level(), 3);
}

}  // namespace
