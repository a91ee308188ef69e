// tavro-nimbusd: started by the suite's supervisor with COM_TAVRO_MONITOR naming the
// inherited descriptor of its link, it runs the application object; started by hand, it runs
// the standalone command line (help, version). Every way out ends in cf_exit_with_status.
#include <signal.h>

#include <boost/lexical_cast.hpp>

#include <cstdlib>
#include <exception>
#include <string>

#include "cf_error.h"
#include "cf_log.h"
#include "cf_process.h"
#include "error.pb.h"
#include "inventory.h"

namespace {

const char* const version = "11.1.9.2604301307";

}  // namespace

int main(int argc, char** argv) {
  cf_set_terminate_handler();
  cf_set_protobuf_log_handler();
  // A client or the supervisor that goes away mid-write is an EPIPE on that write, never the
  // end of the daemon.
  ::signal(SIGPIPE, SIG_IGN);
  int status = 0;
  try {
    const char* monitor = std::getenv("COM_TAVRO_MONITOR");
    if (monitor == nullptr) cf_run_standalone("tavro-nimbusd", version, argc, argv);
    CF_LOG(cf_log_notice) << "NimbusD " << version;
    const int fd = boost::lexical_cast<int>(std::string(monitor));
    nd::inventory_t inventory;
    status = inventory.run(fd);
  } catch (qv::ErrorCode code) {
    status = static_cast<int>(code);
  } catch (const std::exception& e) {
    CF_LOG(cf_log_error) << cf_exception_text(e);
    status = static_cast<int>(cf_exception_code(e));
  }
  cf_exit_with_status(status);
}
