// The example embedding program, run as a whole process against the cloud-double program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "facade/cloud_double_process.h"

namespace {

using facade_test::child_process;
using facade_test::cloud_double_process;
using facade_test::scratch_dir;

TEST(VelinorCheck, UsageWithoutArguments) {
  child_process check(VELINOR_CHECK_PROGRAM, {}, true);
  ASSERT_TRUE(check.started());
  EXPECT_NE(check.rest().find("usage: "), std::string::npos);
  EXPECT_EQ(check.finish(false), 2);
}

}  // namespace
