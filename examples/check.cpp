// velinor-check: an embedding program of libvelinor in its smallest complete form. It
// checks each URL and file hash given on its command line against the service named by
// VELINOR_ENDPOINTS (TLS material from VELINOR_TLS_DIR) and prints one verdict per line:
//
//   url <TAB> <argument> <TAB> <category mask>
//   detect <TAB> <argument> <TAB> <threat class> <TAB> <threat name>
//   error <TAB> <argument> <TAB> <result code>
//
// An argument of 32, 40 or 64 hexadecimal digits is a file hash, anything else a URL; the
// service decides what either means (velinor/velinor_iface.h). The library's error lines go
// to standard error; with -v its debug lines too. -h or --help prints the usage. Exit
// status: 0 when every check answered (and for --help), 1 when one failed, 2 for a usage
// error (no argument, an unknown option) or a client that could not be created.
//
// A client that cannot be created (an unusable VELINOR_ENDPOINTS or VELINOR_TLS_DIR) is
// reported with the library's last error code and text, for example:
//
//   cannot create the client: 4 VELINOR_ENDPOINTS entry 0 is not an https://host[:port] URL
//
// Endpoints that cannot be reached or TLS material the service refuses do not fail
// connect(): its login fails, the library's error line "failed to connect to <endpoint>
// because of <reason>" says why, and every check fails with 5 (no valid login; the result
// codes are listed in velinor/rc.h). A TLS folder without ca.pem, client.pem or client.key,
// or material that is no PEM text, fails connect() itself and every check with 1 (the
// connection cannot be built); the error line names the file or the setter and the fault.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "velinor/c_api.h"
#include "velinor/log_handler_iface.h"
#include "velinor/rc.h"
#include "velinor/velinor_iface.h"

namespace {

// The library calls this on the thread of the call that wrote the lines or on its logging
// thread, never twice at once.
class stderr_handler final : public cloud::velkit::log_handler_iface {
 public:
  void on_log(const char* text, qvlog::level) override { std::fprintf(stderr, "%s\n", text); }
};

constexpr const char* usage =
    "usage: velinor-check [-v] URL|HASH ...\n"
    "Checks each URL and file hash with the cloud reputation service and prints one line per check:\n"
    "  url <TAB> URL <TAB> category mask\n"
    "  detect <TAB> HASH <TAB> threat class <TAB> threat name\n"
    "  error <TAB> URL or HASH <TAB> result code (velinor/rc.h)\n"
    "A HASH is 32, 40 or 64 hexadecimal digits; anything else is a URL.\n"
    "  -v          the library's debug lines on standard error too (its error lines always)\n"
    "  -h, --help  this text\n"
    "Environment: VELINOR_ENDPOINTS (https://host[:port],...), VELINOR_TLS_DIR (ca.pem, client.pem, client.key).\n"
    "Exit status: 0 every check answered, 1 a check failed, 2 a usage error or no client.\n";

bool is_hash(const std::string& text) {
  if (text.size() != 32 && text.size() != 40 && text.size() != 64) return false;
  for (const unsigned char c : text) {
    if (std::isxdigit(c) == 0) return false;
  }
  return true;
}

// One check and its line; false when the check failed.
bool check(cloud::velkit::velinor_iface& client, const std::string& argument) {
  int rc;
  if (is_hash(argument)) {
    cloud::velkit::check_detect_result_iface* result = nullptr;
    rc = client.check_detect(argument.c_str(), &result);
    if (rc == cloud::velkit::rc::success) {
      std::printf("detect\t%s\t%lld\t%s\n", argument.c_str(), static_cast<long long>(result->verdict()),
                  result->name());
      result->release();
    }
  } else {
    cloud::velkit::check_url_result_iface* result = nullptr;
    rc = client.check_url(argument.c_str(), &result, true);
    if (rc == cloud::velkit::rc::success) {
      std::printf("url\t%s\t%llu\n", argument.c_str(), static_cast<unsigned long long>(result->verdict()));
      result->release();
    }
  }
  if (rc != cloud::velkit::rc::success) std::printf("error\t%s\t%d\n", argument.c_str(), rc);
  std::fflush(stdout);
  return rc == cloud::velkit::rc::success;
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(usage, stdout);
      return 0;
    } else if (argv[i][0] == '-') {  // no URL or hash starts so
      std::fprintf(stderr, "velinor-check: unknown option %s\n%s", argv[i], usage);
      return 2;
    } else {
      arguments.emplace_back(argv[i]);
    }
  }
  if (arguments.empty()) {
    std::fputs(usage, stderr);
    return 2;
  }

  cloud::velkit::velinor_iface* client =
      CreateVelinor("velinor-check", "velinor-check example", client_platforms::pt_linux, false);
  if (client == nullptr) {
    std::fprintf(stderr, "cannot create the client: %d %s\n", GetLastVELKITError(), GetLastVELKITDescription());
    return 2;
  }
  // Lines written while CreateVelinor ran reached no handler: there was none yet. What goes
  // wrong when connecting is logged again then, at error level.
  stderr_handler handler;
  client->set_log_handler(&handler);
  client->set_log_level(verbose ? qvlog::levels::dbg : qvlog::levels::err);

  // 0 says that the first connection attempt is over, not that it logged in: a login that
  // fails is logged ("failed to connect to <endpoint> because of <reason>") and tried again
  // after a delay, and until one succeeds every check answers 5. A code other than 0 says
  // that no attempt could be made (1: TLS material that does not load, named in the line).
  const int connected = client->connect();
  if (connected != cloud::velkit::rc::success) std::fprintf(stderr, "cannot connect: %d\n", connected);
  bool all_answered = connected == cloud::velkit::rc::success;
  for (const auto& argument : arguments)
    all_answered = check(*client, argument) && all_answered;

  // The designed teardown: stop, remove the handler, release the client; the handler
  // object outlives the client.
  client->stop();
  client->reset_log_handler();
  client->release();
  return all_answered ? 0 : 1;
}
