// A program that ends while two clients are connected to the service, built as an embedding
// program is: against the public headers and libvelinor.so alone. The clients are made,
// connected and used after the program has set up how it will end, so the calls at exit come
// after everything that the library and the libraries under it have registered for the
// process's exit. Exits 0 when every call at exit worked and its lines reached the handler; a
// crash, a sanitizer's report or another status is the failure.
//
//   velinor_exit_probe EXIT_POINT MODE CHANNEL
//     EXIT_POINT: atexit_handler | static_destructor | thread_local_destructor
//     MODE: sync | async
//     CHANNEL: open (the WebSocket channel up) | stalled (its name look-up held by the name
//       service for the rest of the process's life: the service must be named "localhost",
//       which the transfers take as the loopback address themselves)
//   The service comes from VELINOR_ENDPOINTS and VELINOR_TLS_DIR.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "facade/exit_calls.h"
#include "facade/recording_handler.h"
#include "stalled_lookup.h"
#include "velinor/c_api.h"
#include "velinor/rc.h"
#include "wait_for.h"

namespace {

using namespace cloud::velkit;
using facade_test::everyday_calls;
using facade_test::exit_level;
using facade_test::exit_line;

constexpr int clients = 2;

// Never destroyed: they must outlive every exit step.
facade_test::recording_handler* exit_log = nullptr;
velinor_iface* exit_clients[clients] = {};
qvlog::log_mode exit_mode = qvlog::log_mode::sync;
bool channel_stalled = false;

[[noreturn]] void fail(int status, const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::_Exit(status);
}

// The clients of the service in `exit_mode`, connected, each with a check answered by the
// service and its WebSocket channel open, or its channel's look-up held.
void connect_clients(velinor_iface* (&made)[clients]) {
  exit_log = new facade_test::recording_handler;
  if (channel_stalled) testing_support::stalled_lookup::stall("localhost");
  for (auto*& client : made) {
    client = CreateVelinor("client-1", "linux test", client_platforms::pt_linux, false);
    if (client == nullptr) fail(2, GetLastVELKITDescription());
    if (client->set_log_handler(exit_log) != rc::success || client->set_log_mode(exit_mode) != rc::success ||
        client->set_log_level(qvlog::levels::dbg3) != rc::success) {
      fail(2, "a client did not take its handler, mode or level");
    }
    if (client->connect() != rc::success) fail(5, "connect() failed");
    check_url_result_iface* result = nullptr;
    if (client->check_url("http://before.example/page?q=1", &result, false) != rc::success) {
      fail(5, "a check before exit failed");
    }
    result->release();
  }
  // A channel reads once its upgrade is through.
  const bool channels_there =
      channel_stalled
          ? testing_support::wait_for([] { return testing_support::stalled_lookup::waiting() >= clients; })
          : testing_support::wait_for([] { return exit_log->containing("starting async read").size() >= clients; });
  if (!channels_there) fail(5, channel_stalled ? "the channels' look-ups never began" : "a channel never opened");
}

void calls_at_exit(velinor_iface* (&made)[clients]) {
  for (auto* client : made) {
    everyday_calls(client, "http://exit.example/page?q=1");
    if (client->set_log_level(exit_level) != rc::success) fail(3, "set_log_level failed at exit");
    client->stop();
    client->release();
  }
}

void check_lines_at_exit() {
  if (exit_log->containing(exit_line).size() != clients || exit_log->containing("exit.example").empty()) {
    fail(4, "the lines of the calls at exit did not come");
  }
  // The held look-ups are still held: nothing above waited for them.
  if (channel_stalled && testing_support::stalled_lookup::waiting() == 0) fail(6, "the look-ups ended on their own");
}

struct clients_owner {
  velinor_iface* made[clients] = {};
  ~clients_owner() {
    if (made[0] != nullptr) calls_at_exit(made);
  }
};

// The handlers are registered before the library is first used: they run after whatever it
// registers then.
void from_atexit_handler() {
  std::atexit(check_lines_at_exit);
  std::atexit([] { calls_at_exit(exit_clients); });
  connect_clients(exit_clients);
  std::exit(0);
}

void from_static_destructor() {
  std::atexit(check_lines_at_exit);
  static clients_owner owner;  // made before the library is first used, so destroyed after
  connect_clients(owner.made);
  std::exit(0);
}

void from_thread_local_destructor() {
  std::thread([] {
    thread_local clients_owner owner;
    connect_clients(owner.made);
  }).join();
  check_lines_at_exit();
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail(64, "usage: velinor_exit_probe EXIT_POINT sync|async open|stalled");
  exit_mode = std::strcmp(argv[2], "async") == 0 ? qvlog::log_mode::async : qvlog::log_mode::sync;
  channel_stalled = std::strcmp(argv[3], "stalled") == 0;
  const std::string point = argv[1];
  if (point == "atexit_handler") from_atexit_handler();
  if (point == "static_destructor") from_static_destructor();
  if (point == "thread_local_destructor") from_thread_local_destructor();
  fail(64, "unknown exit point");
}
