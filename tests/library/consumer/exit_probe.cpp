// A program that ends while its client is connected to the service (REST and WebSocket up),
// built as an embedding program is: against the public headers and libvelinor.so alone. The
// client is made, connected and used after the program has set up how it will end, so the
// calls at exit come after everything that the library and the libraries under it have
// registered for the process's exit. Exits 0 when every call at exit worked and its lines
// reached the handler; a crash, a sanitizer's report or another status is the failure.
//
//   velinor_exit_probe EXIT_POINT MODE
//     EXIT_POINT: atexit_handler | static_destructor | thread_local_destructor
//     MODE: sync | async
//   The service comes from VELINOR_ENDPOINTS and VELINOR_TLS_DIR.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "facade/exit_calls.h"
#include "facade/recording_handler.h"
#include "velinor/c_api.h"
#include "velinor/rc.h"
#include "wait_for.h"

namespace {

using namespace cloud::velkit;
using facade_test::everyday_calls;
using facade_test::exit_level;
using facade_test::exit_line;

// Never destroyed: it must outlive every exit step.
facade_test::recording_handler* exit_log = nullptr;
velinor_iface* exit_client = nullptr;
qvlog::log_mode exit_mode = qvlog::log_mode::sync;

[[noreturn]] void fail(int status, const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::_Exit(status);
}

// A client of the service in `exit_mode`, connected, its WebSocket channel open and a check
// answered by the service.
velinor_iface* connected_client() {
  exit_log = new facade_test::recording_handler;
  velinor_iface* client = CreateVelinor("client-1", "linux test", client_platforms::pt_linux, false);
  if (client == nullptr) fail(2, GetLastVELKITDescription());
  if (client->set_log_handler(exit_log) != rc::success || client->set_log_mode(exit_mode) != rc::success ||
      client->set_log_level(qvlog::levels::dbg3) != rc::success) {
    fail(2, "the client did not take its handler, mode or level");
  }
  if (client->connect() != rc::success) fail(5, "connect() failed");
  // The channel reads once its upgrade is through.
  if (!testing_support::wait_for([] { return !exit_log->containing("starting async read").empty(); })) {
    fail(5, "the WebSocket channel never opened");
  }
  check_url_result_iface* result = nullptr;
  if (client->check_url("http://before.example/page?q=1", &result, false) != rc::success) {
    fail(5, "a check before exit failed");
  }
  result->release();
  return client;
}

void calls_at_exit(velinor_iface* client) {
  everyday_calls(client, "http://exit.example/page?q=1");
  if (client->set_log_level(exit_level) != rc::success) fail(3, "set_log_level failed at exit");
  client->stop();
  client->release();
}

void check_lines_at_exit() {
  if (exit_log->containing(exit_line).size() != 1 || exit_log->containing("exit.example").empty()) {
    fail(4, "the lines of the calls at exit did not come");
  }
}

struct client_owner {
  velinor_iface* client = nullptr;
  ~client_owner() {
    if (client != nullptr) calls_at_exit(client);
  }
};

// The handlers are registered before the library is first used: they run after whatever it
// registers then.
void from_atexit_handler() {
  std::atexit(check_lines_at_exit);
  std::atexit([] { calls_at_exit(exit_client); });
  exit_client = connected_client();
  std::exit(0);
}

void from_static_destructor() {
  std::atexit(check_lines_at_exit);
  static client_owner owner;  // made before the library is first used, so destroyed after
  owner.client = connected_client();
  std::exit(0);
}

void from_thread_local_destructor() {
  std::thread([] {
    thread_local client_owner owner;
    owner.client = connected_client();
  }).join();
  check_lines_at_exit();
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail(64, "usage: velinor_exit_probe EXIT_POINT sync|async");
  exit_mode = std::strcmp(argv[2], "async") == 0 ? qvlog::log_mode::async : qvlog::log_mode::sync;
  const std::string point = argv[1];
  if (point == "atexit_handler") from_atexit_handler();
  if (point == "static_destructor") from_static_destructor();
  if (point == "thread_local_destructor") from_thread_local_destructor();
  fail(64, "unknown exit point");
}
