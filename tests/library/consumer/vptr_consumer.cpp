// An embedding program built with the dynamic-type (vptr) check of the undefined-behaviour
// sanitizer, made fatal: the library calls the program's own log handler, and the program
// calls the objects the library hands out, each call checked against the object's dynamic
// type. Linked normally, the program and the library share one copy of the interfaces' type
// information; linked so that the program exports none of it, each side keeps a copy of its
// own. Both forms must pass the checks.
//   vptr_consumer shared|separate
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "velinor/c_api.h"
#include "velinor/log_handler_iface.h"
#include "velinor/public_settings_iface.h"
#include "velinor/rc.h"
#include "velinor/velinor_iface.h"

namespace {

using namespace cloud::velkit;

class counting_handler final : public log_handler_iface {
 public:
  void on_log(const char* text, qvlog::level) override {
    if (text != nullptr) lines_.fetch_add(1);
  }
  int lines() const { return lines_.load(); }

 private:
  std::atomic<int> lines_{0};
};

int fail(const char* what) {
  std::fprintf(stderr, "vptr_consumer: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "shared") != 0 && std::strcmp(argv[1], "separate") != 0))
    return fail("usage: vptr_consumer shared|separate");
  const bool shared = std::strcmp(argv[1], "shared") == 0;

  // The copy of the handler interface's type information that the library's code binds to
  // (the first in the global scope) against the program's own.
  const void* bound = ::dlsym(RTLD_DEFAULT, "_ZTIN5cloud6velkit17log_handler_ifaceE");
  const void* own = &typeid(log_handler_iface);
  if (shared && bound != nullptr && bound != own) return fail("the library binds a copy of its own");
  if (!shared && bound == own) return fail("the program's copy is exported, nothing is separate");

  velinor_iface* client = CreateVelinor("vptr-consumer", "linux vptr", client_platforms::pt_linux, false);
  if (client == nullptr) return fail("CreateVelinor failed");
  counting_handler handler;
  int result = 0;
  if (client->set_log_handler(&handler) != rc::success) result = fail("set_log_handler failed");
  // Changing the level writes a line, which reaches the handler through the library's call.
  if (client->set_log_level(qvlog::levels::dbg) != rc::success) result = fail("set_log_level failed");
  if (handler.lines() == 0) result = fail("no line reached the handler");
  if (public_settings_iface* settings = client->settings()) {
    settings->release();
  } else {
    result = fail("settings() gave nothing");
  }
  if (client->reset_log_handler() != rc::success) result = fail("reset_log_handler failed");
  client->release();
  if (result == 0) std::printf("vptr_consumer %s: %d lines\n", argv[1], handler.lines());
  return result;
}
