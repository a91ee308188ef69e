#include "stalled_lookup.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>

namespace testing_support::stalled_lookup {

namespace {

struct registry {
  std::mutex mutex;
  std::condition_variable released;
  std::set<std::string> names;   // guarded by mutex
  std::size_t waiting = 0;       // guarded by mutex
  unsigned long generation = 0;  // guarded by mutex; raised by release()
};

registry& the_registry() {
  static registry* instance = new registry;  // never destroyed: a look-up may wait during exit
  return *instance;
}

bool stalled_by_environment(const char* name) {
  const char* host = std::getenv("STALLED_LOOKUP_HOST");
  return host != nullptr && *host != '\0' && std::string(host) == name;
}

void mark() {
  const char* path = std::getenv("STALLED_LOOKUP_MARK");
  if (path == nullptr || *path == '\0') return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

void stall(const std::string& name) {
  registry& r = the_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.names.insert(name);
}

std::size_t waiting() {
  registry& r = the_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.waiting;
}

void release() {
  registry& r = the_registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.names.clear();
    ++r.generation;
  }
  r.released.notify_all();
}

}  // namespace testing_support::stalled_lookup

// Exported whatever the build's default visibility: libcurl, a shared library, must find it
// before the C library's.
extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* __restrict name,
                                                                  const char* __restrict service,
                                                                  const struct addrinfo* __restrict hints,
                                                                  struct addrinfo** __restrict result) {
  using lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  // The next definition: the C library's, or a sanitizer's that leads to it.
  static const auto next = reinterpret_cast<lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (name != nullptr) {
    using namespace testing_support::stalled_lookup;
    registry& r = the_registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    const bool by_environment = stalled_by_environment(name);
    if (by_environment || r.names.count(name) != 0) {
      ++r.waiting;
      const unsigned long generation = r.generation;
      lock.unlock();
      mark();
      lock.lock();
      // Stalled by the environment: for the life of the process.
      r.released.wait(lock, [&] { return !by_environment && r.generation != generation; });
      --r.waiting;
      // A stalled name is no real one: let go, it is unknown.
      return EAI_NONAME;
    }
  }
  return next(name, service, hints, result);
}
