// The example embedding program, run as a whole process against the cloud-double program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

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

// A TLS folder without ca.pem: the client is created, its connect cannot build the transport
// and every check fails with 1; with -v the library's lines name the file.
TEST(VelinorCheck, TlsFolderWithoutTheCaFile) {
  scratch_dir tls;  // empty
  setenv("VELINOR_ENDPOINTS", "https://localhost:1", 1);
  const std::string ca = tls.file("ca.pem");
  setenv("VELINOR_TLS_DIR", ca.substr(0, ca.size() - 7).c_str(), 1);
  const std::string hash = "44d88612fea8a8f36de82e1278abb02f";
  {
    child_process check(VELINOR_CHECK_PROGRAM, {hash});
    ASSERT_TRUE(check.started());
    EXPECT_EQ(check.rest(), "error\t" + hash + "\t1\n");
    EXPECT_EQ(check.finish(false), 1);
  }
  child_process verbose(VELINOR_CHECK_PROGRAM, {"-v", hash}, true);
  ASSERT_TRUE(verbose.started());
  const std::string out = verbose.rest();
  EXPECT_EQ(verbose.finish(false), 1);
  EXPECT_NE(out.find("failed to connect because of ssl error: no CA certificates configured (" + ca +
                     " missing): the service's certificate cannot be verified"),
            std::string::npos)
      << out;
  unsetenv("VELINOR_ENDPOINTS");
  unsetenv("VELINOR_TLS_DIR");
}

// A login that fails does not fail connect(): every check answers 5, and the library's error
// line on standard error says why. Endpoints that refuse connections, and a CA that did not sign
// the service's certificate.
TEST(VelinorCheck, ALoginThatFailsShowsInTheChecksAndInTheErrorLine) {
  scratch_dir dir;
  cloud_double_process double_service(CLOUD_DOUBLE_PROGRAM, dir,
                                      R"({"endpoints": [{"port": @PORT@}, {"mode": "refuse"}]})");
  ASSERT_TRUE(double_service.ready());
  ASSERT_EQ(double_service.endpoints().size(), 2u);
  const std::string endpoint = double_service.endpoints()[0];
  const std::string refusing = double_service.endpoints()[1];
  // The client's own material, with the CA of another service.
  scratch_dir wrong_ca;
  for (const char* name : {"client.pem", "client.key", "fingerprint"})
    std::filesystem::copy_file(double_service.tls_dir() + "/" + name, wrong_ca.file(name));
  std::filesystem::copy_file(double_service.tls_dir() + "/other-ca.pem", wrong_ca.file("ca.pem"));

  const struct {
    const char* what;
    std::string endpoint, tls_dir, reason;
  } cases[] = {
      {"nobody listens", refusing, double_service.tls_dir(),
       "failed to connect to " + refusing + " because of failed to login because of curl error: Couldn't connect"},
      {"a CA that did not sign the service's certificate", endpoint, wrong_ca.file(""),
       "failed to connect to " + endpoint +
           " because of failed to login because of curl error: SSL peer certificate or SSH remote key was not OK"},
  };
  const std::string url = "http://localhost/page";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setenv("VELINOR_ENDPOINTS", c.endpoint.c_str(), 1);
    setenv("VELINOR_TLS_DIR", c.tls_dir.c_str(), 1);
    {
      child_process check(VELINOR_CHECK_PROGRAM, {url});
      ASSERT_TRUE(check.started());
      EXPECT_EQ(check.rest(), "error\t" + url + "\t5\n");
      EXPECT_EQ(check.finish(false), 1);
    }
    child_process both(VELINOR_CHECK_PROGRAM, {url}, true);
    ASSERT_TRUE(both.started());
    const std::string out = both.rest();
    EXPECT_EQ(both.finish(false), 1);
    EXPECT_NE(out.find(c.reason), std::string::npos) << out;
    EXPECT_EQ(out.find("cannot connect"), std::string::npos) << "connect() answers 0: " << out;
  }
  unsetenv("VELINOR_ENDPOINTS");
  unsetenv("VELINOR_TLS_DIR");
}

// The usage: asked for (on standard output, status 0), or after a usage error (status 2). No
// check is made.
TEST(VelinorCheck, UsageOnRequestAndOnAUsageError) {
  const struct {
    std::vector<std::string> args;
    bool with_stderr;    // read standard error too
    std::string output;  // how what is read starts
    int status;
  } cases[] = {
      {{"--help"}, false, "usage: velinor-check [-v] URL|HASH ...\n", 0},
      {{"-h", "http://localhost/page"}, false, "usage: velinor-check [-v] URL|HASH ...\n", 0},
      {{}, true, "usage: velinor-check [-v] URL|HASH ...\n", 2},
      {{"-x", "http://localhost/page"}, true, "velinor-check: unknown option -x\nusage: ", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no argument" : c.args.front());
    child_process check(VELINOR_CHECK_PROGRAM, c.args, c.with_stderr);
    ASSERT_TRUE(check.started());
    const std::string out = check.rest();
    EXPECT_EQ(out.substr(0, c.output.size()), c.output) << out;
    EXPECT_EQ(out.find('\t'), std::string::npos) << out;  // every check's line has one
    EXPECT_EQ(check.finish(false), c.status);
  }
}

}  // namespace
