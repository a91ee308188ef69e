// A program that loads the library with dlopen(), connects a client whose WebSocket channel
// waits for a name look-up that the name service holds, releases the client and unloads the
// library while the look-up still runs; then the look-up ends and returns into the library's
// code, which must still be there. Exits 0 when release() did not wait for the look-up, the
// library stayed loaded, and the look-up's thread ended without harm.
//
//   velinor_unload_probe LIBRARY
//   The service comes from VELINOR_ENDPOINTS ("https://localhost:PORT": the transfers take
//   "localhost" as the loopback address themselves, only the channel asks the name service,
//   whose answer for "localhost" this program holds) and VELINOR_TLS_DIR.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "stalled_lookup.h"
#include "thread_count.h"
#include "velinor/c_api.h"
#include "velinor/rc.h"
#include "wait_for.h"

namespace {

namespace stalled_lookup = testing_support::stalled_lookup;

[[noreturn]] void fail(int status, const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) fail(64, "usage: velinor_unload_probe LIBRARY");
  const char* library_path = argv[1];
  std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first thread
  const std::size_t threads_before = testing_support::thread_count();
  stalled_lookup::stall("localhost");

  void* library = dlopen(library_path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) fail(2, dlerror());
  using create_fn = decltype(&CreateVelinor);
  auto create = reinterpret_cast<create_fn>(dlsym(library, "CreateVelinor"));
  if (create == nullptr) fail(2, "no CreateVelinor");
  // Every call on a thread that ends before the library is unloaded: a thread that used the
  // library keeps it loaded until it ends (its thread-local objects' destructors are there).
  cloud::velkit::velinor_iface* client = nullptr;
  std::thread([&] {
    client = create("client-1", "linux test", client_platforms::pt_linux, false);
    if (client == nullptr) fail(2, "no client");
    if (client->connect() != cloud::velkit::rc::success) fail(3, "connect() failed");
  }).join();
  if (!testing_support::wait_for([] { return stalled_lookup::waiting() > 0; })) {
    fail(3, "the channel's look-up never began");
  }

  auto released = std::async(std::launch::async, [client] {
    client->stop();
    client->release();
  });
  if (released.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    fail(4, "release() waits for the channel's look-up");
  }
  if (dlclose(library) != 0) fail(5, dlerror());
  if (stalled_lookup::waiting() == 0) fail(6, "the look-up ended on its own: the program shows nothing");
  if (void* still = dlopen(library_path, RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(still);
  } else {
    fail(7, "the library was unloaded while its look-up still runs");
  }

  // The look-up returns into the library's code; its thread ends there.
  stalled_lookup::release();
  if (!testing_support::wait_for([&] { return testing_support::thread_count() == threads_before; })) {
    fail(8, "the look-up's thread never ended");
  }
  return 0;
}
