#include "fake_hosts.h"

#include <dlfcn.h>
#include <netdb.h>

#include <map>
#include <mutex>

namespace testing_support::fake_hosts {

namespace {

struct registry {
  std::mutex mutex;
  std::map<std::string, std::string> addresses;  // guarded by mutex
  std::vector<std::string> asked;                // guarded by mutex
};

registry& the_registry() {
  static registry* instance = new registry;  // never destroyed: threads may resolve during exit
  return *instance;
}

}  // namespace

void add(const std::string& name, const std::string& address) {
  registry& r = the_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.addresses[name] = address;
}

void clear() {
  registry& r = the_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.addresses.clear();
  r.asked.clear();
}

std::vector<std::string> asked() {
  registry& r = the_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.asked;
}

}  // namespace testing_support::fake_hosts

extern "C" int getaddrinfo(const char* __restrict name, const char* __restrict service,
                           const struct addrinfo* __restrict hints, struct addrinfo** __restrict result) {
  using lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  // The next definition: the C library's, or a sanitizer's that leads to it. The numeric
  // address of a registered name goes there too, so the answer is the C library's own and
  // its freeaddrinfo frees it.
  static const auto next = reinterpret_cast<lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  std::string address;
  {
    auto& r = testing_support::fake_hosts::the_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.asked.emplace_back(name != nullptr ? name : "");
    if (name != nullptr) {
      const auto found = r.addresses.find(name);
      if (found != r.addresses.end()) address = found->second;
    }
  }
  return next(address.empty() ? name : address.c_str(), service, hints, result);
}
