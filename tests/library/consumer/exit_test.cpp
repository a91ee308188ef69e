// Calls at exit with two clients connected to the service, REST up and the WebSocket channel
// open or its name look-up held: an embedding program (velinor_exit_probe) makes its exit
// handler or its clients' owner before its first use of the library, connects, and ends; the
// owner then checks, changes the level, stops and releases each client. By then the process
// runs its exit handlers, among them any that the libraries under the library registered on
// first use; the calls must still work, their lines reach the handler, and the program ends
// with 0 (no crash, no sanitizer report).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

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
  const char* channel;  // open, or its name look-up stalled
};

void PrintTo(const exit_row& row, std::ostream* out) {
  *out << row.exit_point << ", " << row.mode << ", channel " << row.channel;
}

class ConnectedCallsDuringExit : public ::testing::TestWithParam<exit_row> {};

TEST_P(ConnectedCallsDuringExit, WorkAndDeliverTheirLines) {
  scratch_dir dir;
  cloud_double_process double_service(CLOUD_DOUBLE_PROGRAM, dir, exit_scenario);
  ASSERT_TRUE(double_service.ready());
  const environment_guard environment(double_service.endpoints()[0], double_service.tls_dir());
  child_process probe(EXIT_PROBE_PROGRAM, {GetParam().exit_point, GetParam().mode, GetParam().channel}, true);
  ASSERT_TRUE(probe.started());
  const std::string output = probe.rest();
  EXPECT_EQ(probe.finish(false), 0) << output;
  // The channels were open until the calls at exit closed them.
  if (std::string(GetParam().channel) == "open") {
    EXPECT_TRUE(testing_support::eventually(
        [&] { return double_service.records_with("\"record\":\"websocket_end\"").size() == 2; }));
  }
}

std::vector<exit_row> exit_rows() {
  std::vector<exit_row> rows;
  for (const char* point : {"atexit_handler", "static_destructor", "thread_local_destructor"})
    for (const char* mode : {"sync", "async"})
      for (const char* channel : {"open", "stalled"})
        rows.push_back({point, mode, channel});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(ExitPoints, ConnectedCallsDuringExit, ::testing::ValuesIn(exit_rows()), [](const auto& info) {
  return std::string(info.param.exit_point) + "_" + info.param.mode + "_" + info.param.channel;
});

}  // namespace
