// A program that unloads the library while a name look-up that release() did not wait for
// still runs in the library's code (velinor_unload_probe): the library stays mapped, and the
// look-up ends without harm once the name service answers.
#include <gtest/gtest.h>

#include <string>

#include "cloud-double/double_process.h"
#include "environment_guard.h"

namespace {

using testing_support::child_process;
using testing_support::cloud_double_process;
using testing_support::environment_guard;
using testing_support::scratch_dir;

TEST(Unload, LeavesTheLibraryMappedForALookUpStillRunning) {
  scratch_dir dir;
  cloud_double_process double_service(
      CLOUD_DOUBLE_PROGRAM, dir,
      R"({"endpoints": [{"port": @PORT@}], "settings": )" + testing_support::full_remote_settings() + "}");
  ASSERT_TRUE(double_service.ready());
  const environment_guard environment(double_service.endpoints()[0], double_service.tls_dir());
  child_process probe(UNLOAD_PROBE_PROGRAM, {VELINOR_LIBRARY_PATH}, true);
  ASSERT_TRUE(probe.started());
  const std::string output = probe.rest();
  EXPECT_EQ(probe.finish(false), 0) << output;
}

}  // namespace
