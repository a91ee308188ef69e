// Where and in what order the lines of a client reach its log handler when handlers call
// other clients and when the log mode changes: two clients whose handlers call each other
// never wait for each other's queue, and a switch of the mode in either direction keeps each
// thread's lines in the order written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "facade/recording_handler.h"
#include "velinor/rc.h"
#include "velinor/velinor.h"
#include "wait_for.h"

namespace {

using namespace cloud::velkit;
using testing_support::wait_for;

struct release_client {
  void operator()(velinor* client) const { client->release(); }
};
using client_ptr = std::unique_ptr<velinor, release_client>;

client_ptr make_client() {
  return client_ptr(new velinor("client-1", "linux test", client_platforms::pt_linux, false));
}

// Waits for `done`; threads that wait for each other never get there and can never be joined.
template <typename Done>
void expect_finished(Done&& done, const char* what) {
  if (!wait_for(std::forward<Done>(done), std::chrono::seconds(60))) {
    std::fprintf(stderr, "%s: the log's threads wait for each other\n", what);
    std::_Exit(1);
  }
}

// Hands each line to a function.
class calling_handler final : public log_handler_iface {
 public:
  explicit calling_handler(std::function<void()> on_line) : on_line_(std::move(on_line)) {}
  void on_log(const char*, qvlog::level) override {
    ++lines_;
    on_line_();
  }
  int lines() const { return lines_.load(); }

 private:
  const std::function<void()> on_line_;
  std::atomic<int> lines_{0};
};

void check_offline(velinor& client, const std::string& url) {
  check_url_result_iface* out = nullptr;
  client.check_url(url.c_str(), &out, false);
  if (out != nullptr) out->release();
}

const char* mode_name(qvlog::log_mode mode) {
  return mode == qvlog::log_mode::sync ? "sync" : "async";
}

class CrossClientHandlers : public ::testing::TestWithParam<std::tuple<qvlog::log_mode, qvlog::log_mode>> {};

// Two clients whose handlers check through each other from their lines (a budget ends the
// chain), while four threads check through both: in every pair of modes each call returns
// and every line comes. Before, two asynchronous clients' logging threads each waited for
// room in the other's full queue, and nothing moved any more.
TEST_P(CrossClientHandlers, NeverWaitForEachOthersQueue) {
  auto first = make_client();
  auto second = make_client();
  std::atomic<int> budget{4000};
  auto call = [&budget](velinor* other) {
    if (budget.fetch_sub(1) > 0) check_offline(*other, "http://cross.example/page");
  };
  velinor* const first_client = first.get();
  velinor* const second_client = second.get();
  calling_handler first_handler([&] { call(second_client); });
  calling_handler second_handler([&] { call(first_client); });
  ASSERT_EQ(first->set_log_handler_ex(&first_handler, "%m"), rc::success);
  ASSERT_EQ(second->set_log_handler_ex(&second_handler, "%m"), rc::success);
  ASSERT_EQ(first->set_log_mode(std::get<0>(GetParam())), rc::success);
  ASSERT_EQ(second->set_log_mode(std::get<1>(GetParam())), rc::success);
  ASSERT_EQ(first->set_log_level(qvlog::levels::dbg3), rc::success);
  ASSERT_EQ(second->set_log_level(qvlog::levels::dbg3), rc::success);

  std::atomic<int> finished{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i)
        check_offline(i % 2 == 0 ? *first : *second, "http://caller.example/" + std::to_string(t));
      ++finished;
    });
  expect_finished([&] { return finished.load() == 4; }, "callers of two clients whose handlers call each other");
  for (auto& c : callers)
    c.join();
  budget = 0;
  // Once removed (after the lines before have come), neither handler calls the other client.
  ASSERT_EQ(first->reset_log_handler(), rc::success);
  ASSERT_EQ(second->reset_log_handler(), rc::success);
  EXPECT_GE(first_handler.lines() + second_handler.lines(), 2000);
}

INSTANTIATE_TEST_SUITE_P(ModePairs, CrossClientHandlers,
                         ::testing::Combine(::testing::Values(qvlog::log_mode::sync, qvlog::log_mode::async),
                                            ::testing::Values(qvlog::log_mode::sync, qvlog::log_mode::async)),
                         [](const auto& info) {
                           return std::string(mode_name(std::get<0>(info.param))) + "_" +
                                  mode_name(std::get<1>(info.param));
                         });

class ModeSwitch : public ::testing::TestWithParam<qvlog::log_mode> {};

// Keeps the lines; from the first line that contains `ask` (once) it checks through
// `other`. Thread-safe.
class keeping_handler final : public log_handler_iface {
 public:
  keeping_handler(std::string ask, velinor* other) : ask_(std::move(ask)), other_(other) {}
  void on_log(const char* text, qvlog::level) override {
    {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(text);
    }
    if (other_ != nullptr && !asked_.load() && std::string(text).find(ask_) != std::string::npos &&
        !asked_.exchange(true))
      check_offline(*other_, "http://other-client.example/");
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  const std::string ask_;
  velinor* const other_;
  std::atomic<bool> asked_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

// Blocks in the first line that contains `text` until open().
class gate_handler final : public log_handler_iface {
 public:
  explicit gate_handler(std::string text) : text_(std::move(text)) {}
  void on_log(const char* line, qvlog::level) override {
    if (std::string(line).find(text_) == std::string::npos) return;
    std::unique_lock lock(mutex_);
    if (passed_) return;
    passed_ = true;
    blocked_ = true;
    opened_.wait(lock, [this] { return open_; });
  }
  bool blocked() const {
    std::lock_guard lock(mutex_);
    return blocked_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  const std::string text_;
  mutable std::mutex mutex_;
  std::condition_variable opened_;
  bool passed_ = false;   // guarded by mutex_
  bool blocked_ = false;  // guarded by mutex_
  bool open_ = false;     // guarded by mutex_
};

// A thread writes ten lines, switches the mode, writes ten more: they come in the order
// written, the switch's own line between the two tens. From asynchronous mode the logging
// thread is held up meanwhile where the client's handler is free: the handler has checked
// through a second, synchronous client from the first line, and that client's handler, which
// the logging thread runs once the first line is delivered, blocks until the writer is done.
// Before, the switch to synchronous mode delivered its line and the later ones at once, ahead
// of the nine earlier lines still queued.
TEST_P(ModeSwitch, KeepsEachThreadsLinesInOrder) {
  const qvlog::log_mode from = GetParam();
  const bool hold_up = from == qvlog::log_mode::async;
  const qvlog::log_mode to = hold_up ? qvlog::log_mode::sync : qvlog::log_mode::async;
  // Declared so that each client goes before the handlers it calls.
  gate_handler gate("other-client.example");
  auto other = make_client();
  ASSERT_EQ(other->set_log_handler_ex(&gate, "%m"), rc::success);
  // Each line names its place: "failed to check_url: url of <65537 + i> bytes is longer ...".
  auto line_of = [](int i) { return "url of " + std::to_string(65537 + i) + " bytes is longer"; };
  keeping_handler handler(line_of(0), hold_up ? other.get() : nullptr);
  auto client = make_client();
  ASSERT_EQ(client->set_log_handler_ex(&handler, "%m"), rc::success);
  ASSERT_EQ(client->set_log_mode(from), rc::success);
  ASSERT_EQ(client->set_log_level(qvlog::levels::dbg3), rc::success);
  ASSERT_TRUE(wait_for([&] {
    const auto lines = handler.lines();
    return !lines.empty() && lines.back().find("log level is set to 14") != std::string::npos;
  }));
  handler.clear();

  auto write = [&](int i) { check_offline(*client, "http://order.example/" + std::string(65537 + i - 21, 'a')); };
  std::atomic<bool> written{false};
  std::thread writer([&] {
    write(0);
    if (hold_up) {
      ASSERT_TRUE(wait_for([&] { return gate.blocked(); }));
    }
    for (int i = 1; i < 10; ++i)
      write(i);
    ASSERT_EQ(client->set_log_mode(to), rc::success);
    for (int i = 10; i < 20; ++i)
      write(i);
    written = true;
  });
  // A switch that waited for the held-up logging thread would return once the gate opens.
  wait_for([&] { return written.load(); }, std::chrono::seconds(5));
  gate.open();
  writer.join();

  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    if (i == 10) expected.push_back("log mode is set to " + std::to_string(static_cast<int>(to)));
    expected.push_back(line_of(i));
  }
  ASSERT_TRUE(wait_for([&] { return handler.lines().size() >= expected.size(); }));
  const auto seen = handler.lines();
  ASSERT_GE(seen.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_NE(seen[i].find(expected[i]), std::string::npos)
        << i << ": " << seen[i] << " (expected " << expected[i] << ")";
  client.reset();
  other.reset();
}

INSTANTIATE_TEST_SUITE_P(LogModes, ModeSwitch, ::testing::Values(qvlog::log_mode::sync, qvlog::log_mode::async),
                         [](const auto& info) { return std::string("from_") + mode_name(info.param); });

// Keeps every line with its thread; from the first line that contains `ask` (once) it checks
// through `other`.
class asking_handler final : public log_handler_iface {
 public:
  asking_handler(std::string ask, velinor* other) : ask_(std::move(ask)), other_(other) {}
  void on_log(const char* text, qvlog::level level) override {
    lines_.on_log(text, level);
    if (std::string(text).find(ask_) != std::string::npos && !asked_.exchange(true))
      check_offline(*other_, "http://other-client.example/");
  }
  const facade_test::recording_handler& lines() const { return lines_; }

 private:
  const std::string ask_;
  velinor* const other_;
  std::atomic<bool> asked_{false};
  facade_test::recording_handler lines_;
};

// A thread that has called six asynchronous clients (every other one released since) still
// gets the error line of its failed check through a synchronous client on its own thread
// before the check returns, while that client's logging thread is held up by another thread's
// line (in a second client's handler, which the first one's handler called). Before, from the
// fifth asynchronous client on, the check returned first and the line came later on the
// logging thread.
TEST(SynchronousLines, StayOnTheCallingThreadAfterManyAsynchronousClients) {
  // Declared so that each client goes before the handlers it calls.
  gate_handler gate("other-client.example");
  facade_test::recording_handler async_handler;
  auto other = make_client();
  ASSERT_EQ(other->set_log_handler_ex(&gate, "%m"), rc::success);
  asking_handler handler("hold.example", other.get());
  auto client = make_client();
  ASSERT_EQ(client->set_log_handler_ex(&handler, "%m"), rc::success);
  // Another thread's line goes to the logging thread in asynchronous mode.
  ASSERT_EQ(client->set_log_mode(qvlog::log_mode::async), rc::success);
  std::thread([&] { check_offline(*client, "http://hold.example/"); }).join();
  ASSERT_TRUE(wait_for([&] { return gate.blocked(); }));
  ASSERT_EQ(client->set_log_mode(qvlog::log_mode::sync), rc::success);

  std::thread caller([&] {
    std::vector<client_ptr> kept;
    for (int i = 0; i < 6; ++i) {
      auto async_client = make_client();
      ASSERT_EQ(async_client->set_log_handler_ex(&async_handler, "%m"), rc::success);
      ASSERT_EQ(async_client->set_log_mode(qvlog::log_mode::async), rc::success);
      check_offline(*async_client, "http://async.example/");
      if (i % 2 == 1) kept.push_back(std::move(async_client));
    }
    check_offline(*client, "http://sync.example/");
    const auto lines = handler.lines().containing("sync.example");
    ASSERT_FALSE(lines.empty()) << "the check returned before its error line reached the handler";
    for (const auto& line : lines)
      EXPECT_EQ(line.thread, std::this_thread::get_id()) << line.text;
  });
  caller.join();
  gate.open();
  client.reset();
  other.reset();
}

}  // namespace
