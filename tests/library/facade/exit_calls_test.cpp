// Calls of the library while the process or a thread exits: from an atexit handler, from the
// destructor of a static object that owns the client, and from the destructor of a
// thread-local object as its thread ends. By then exit has destroyed the calling thread's
// thread-local objects, and the static objects made after the owner; every call still works
// and its lines reach the handler. Each case
// runs in a child process (a death test that must exit with 0), so that a crash or a
// sanitizer's report there fails the case.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "facade/exit_calls.h"
#include "velinor/c_api.h"
#include "velinor/log_handler_iface.h"
#include "velinor/rc.h"

namespace {

using namespace cloud::velkit;
using facade_test::everyday_calls;
using facade_test::exit_level;
using facade_test::exit_line;

// Never destroyed: it must outlive every exit step. Reachable from `exit_log`.
class exit_handler final : public log_handler_iface {
 public:
  void on_log(const char* text, qvlog::level) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
  }
  std::size_t count(const std::string& part) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_)
      if (line.find(part) != std::string::npos) ++n;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

exit_handler* exit_log = nullptr;
velinor_iface* exit_client = nullptr;

// A client with the handler installed (the default layout), in `mode`, that has been used on
// this thread already: whatever the library keeps for a thread or makes on first use exists.
velinor_iface* make_client(qvlog::log_mode mode) {
  exit_log = new exit_handler;
  velinor_iface* client = CreateVelinor("client-1", "linux test", client_platforms::pt_linux, false);
  if (client == nullptr || client->set_log_handler(exit_log) != rc::success ||
      client->set_log_mode(mode) != rc::success || client->set_log_level(qvlog::levels::dbg3) != rc::success) {
    std::fprintf(stderr, "no client\n");
    std::_Exit(2);
  }
  everyday_calls(client, "http://before.example/page?q=1");
  return client;
}

// What a program does with its client as it ends: checks, changes the level, stops, releases.
void calls_at_exit(velinor_iface* client) {
  everyday_calls(client, "http://exit.example/page?q=1");
  if (client->set_log_level(exit_level) != rc::success) {
    std::fprintf(stderr, "set_log_level failed at exit\n");
    std::_Exit(3);
  }
  client->stop();
  client->release();
}

// Registered before the calls at exit, so it runs after them: their lines must have come.
void check_lines_at_exit() {
  if (exit_log->count(exit_line) != 1 || exit_log->count("exit.example") == 0) {
    std::fprintf(stderr, "the lines of the calls at exit did not come (%zu, %zu)\n", exit_log->count(exit_line),
                 exit_log->count("exit.example"));
    std::_Exit(4);
  }
}

struct client_owner {
  velinor_iface* client = nullptr;
  ~client_owner() {
    if (client != nullptr) calls_at_exit(client);
  }
};

void from_atexit_handler(qvlog::log_mode mode) {
  std::atexit(check_lines_at_exit);
  exit_client = make_client(mode);
  std::atexit([] { calls_at_exit(exit_client); });
  std::exit(0);
}

void from_static_destructor(qvlog::log_mode mode) {
  std::atexit(check_lines_at_exit);
  static client_owner owner;  // destroyed at exit, after this thread's thread-local objects
  owner.client = make_client(mode);
  std::exit(0);
}

void from_thread_local_destructor(qvlog::log_mode mode) {
  std::thread([mode] {
    // Made before the thread's first call of the library, so destroyed after every
    // thread-local object that the library made for this thread.
    thread_local client_owner owner;
    owner.client = make_client(mode);
  }).join();
  check_lines_at_exit();
  std::exit(0);
}

struct exit_case {
  const char* name;
  std::function<void(qvlog::log_mode)> run;
};

const exit_case exit_cases[] = {
    {"atexit_handler", from_atexit_handler},
    {"static_destructor", from_static_destructor},
    {"thread_local_destructor", from_thread_local_destructor},
};

class CallsDuringExit : public ::testing::TestWithParam<qvlog::log_mode> {};

TEST_P(CallsDuringExit, WorkAndDeliverTheirLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : exit_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.run(GetParam()), ::testing::ExitedWithCode(0), "");
  }
}

INSTANTIATE_TEST_SUITE_P(LogModes, CallsDuringExit, ::testing::Values(qvlog::log_mode::sync, qvlog::log_mode::async),
                         [](const auto& info) { return info.param == qvlog::log_mode::sync ? "sync" : "async"; });

}  // namespace
