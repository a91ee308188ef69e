// The example embedding program, run as a whole process against the cloud-double program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "cloud-double/double_process.h"

namespace {

using testing_support::child_process;
using testing_support::cloud_double_process;
using testing_support::scratch_dir;

TEST(VelinorCheck, UsageWithoutArguments) {
  child_process check(VELINOR_CHECK_PROGRAM, {}, true);
  ASSERT_TRUE(check.started());
  EXPECT_NE(check.rest().find("usage: "), std::string::npos);
  EXPECT_EQ(check.finish(false), 2);
}

}  // namespace
