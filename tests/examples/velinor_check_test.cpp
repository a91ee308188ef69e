// The example embedding program, run as a whole process against the cloud-double program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "cloud-double/double_process.h"

namespace {

using testing_support::child_process;
using testing_support::cloud_double_process;
using testing_support::scratch_dir;

TEST(VelinorCheck, PrintsEachVerdictAndEachFailure) {
  scratch_dir dir;
  cloud_double_process double_service(CLOUD_DOUBLE_PROGRAM, dir, R"({
    "endpoints": [{"port": @PORT@}],
    "settings": )" + testing_support::full_remote_settings() + R"(,
    "default_url_verdict": {"white": 0, "black": 5},
    "detect_verdicts": {"44d88612fea8a8f36de82e1278abb02f": {"name": "EICAR-Test-File", "verdict": 129}},
    "paths": {"/ver1/checkDetect": {"status": 503, "times": -1}}
  })");
  ASSERT_TRUE(double_service.ready());
  setenv("VELINOR_ENDPOINTS", double_service.endpoints()[0].c_str(), 1);
  setenv("VELINOR_TLS_DIR", double_service.tls_dir().c_str(), 1);

  child_process check(VELINOR_CHECK_PROGRAM, {"http://localhost/bad", "44d88612fea8a8f36de82e1278abb02f"});
  ASSERT_TRUE(check.started());
  const std::string out = check.rest();
  EXPECT_EQ(check.finish(false), 1);  // the hash check failed
  EXPECT_EQ(out,
            "url\thttp://localhost/bad\t5\n"
            "error\t44d88612fea8a8f36de82e1278abb02f\t3\n");
  unsetenv("VELINOR_ENDPOINTS");
  unsetenv("VELINOR_TLS_DIR");
}

TEST(VelinorCheck, UsageWithoutArguments) {
  child_process check(VELINOR_CHECK_PROGRAM, {}, true);
  ASSERT_TRUE(check.started());
  EXPECT_NE(check.rest().find("usage: "), std::string::npos);
  EXPECT_EQ(check.finish(false), 2);
}

}  // namespace
