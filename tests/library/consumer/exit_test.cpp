// Calls at exit with a client connected to the service, REST and WebSocket up: an embedding
// program (velinor_exit_probe) makes its exit handler or its client's owner before its first
// use of the library, connects, and ends; the owner then checks, changes the level, stops and
// releases. By then the process runs its exit handlers, among them any that the libraries
// under the library registered on first use; the calls must still work, their lines reach
// the handler, and the program ends with 0 (no crash, no sanitizer report).
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "cloud-double/double_process.h"
#include "environment_guard.h"

namespace {

using testing_support::child_process;
using testing_support::cloud_double_process;
using testing_support::environment_guard;
using testing_support::scratch_dir;

const std::string exit_scenario = R"({
  "endpoints": [{"port": @PORT@}],
  "default_url_verdict": {"white": 1},
  "settings": )" + testing_support::full_remote_settings() +
                                  "}";

struct exit_row {
  const char* exit_point;
  const char* mode;
};

void PrintTo(const exit_row& row, std::ostream* out) {
  *out << row.exit_point << ", " << row.mode;
}

class ConnectedCallsDuringExit : public ::testing::TestWithParam<exit_row> {};

TEST_P(ConnectedCallsDuringExit, WorkAndDeliverTheirLines) {
  scratch_dir dir;
  cloud_double_process double_service(CLOUD_DOUBLE_PROGRAM, dir, exit_scenario);
  ASSERT_TRUE(double_service.ready());
  const environment_guard environment(double_service.endpoints()[0], double_service.tls_dir());
  child_process probe(EXIT_PROBE_PROGRAM, {GetParam().exit_point, GetParam().mode}, true);
  ASSERT_TRUE(probe.started());
  const std::string output = probe.rest();
  EXPECT_EQ(probe.finish(false), 0) << output;
  // The channel was open until the calls at exit closed it.
  EXPECT_TRUE(testing_support::eventually(
      [&] { return !double_service.records_with("\"record\":\"websocket_end\"").empty(); }));
}

INSTANTIATE_TEST_SUITE_P(ExitPoints, ConnectedCallsDuringExit,
                         ::testing::Values(exit_row{"atexit_handler", "sync"}, exit_row{"atexit_handler", "async"},
                                           exit_row{"static_destructor", "sync"},
                                           exit_row{"static_destructor", "async"},
                                           exit_row{"thread_local_destructor", "sync"},
                                           exit_row{"thread_local_destructor", "async"}),
                         [](const auto& info) { return std::string(info.param.exit_point) + "_" + info.param.mode; });

}  // namespace
