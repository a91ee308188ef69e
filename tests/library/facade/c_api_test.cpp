// The C API's last error: one pair for the process, written only by a failed creation.
// The steps depend on each other (the pair is never reset), so they run as one test.
#include "velinor/c_api.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>

#include "facade/create-client.h"
#include "velinor/rc.h"

namespace {

using namespace cloud::velkit;

TEST(CApi, Versions) {
  EXPECT_EQ(GetVELKITVersion(), 2004);
  EXPECT_STREQ(GetProductVersion(), "11.1.0");
}

TEST(CApi, LastErrorIsWrittenOnlyByAFailedCreation) {
  EXPECT_EQ(GetLastVELKITError(), 0);
  EXPECT_STREQ(GetLastVELKITDescription(), "");

  velinor_iface* client = CreateVelinor("client-1", "linux", client_platforms::pt_linux, false);
  ASSERT_NE(client, nullptr);
  client->release();
  EXPECT_EQ(GetLastVELKITError(), 0);

  // A standard exception: code 4 and its text.
  EXPECT_EQ(CreateVelinor(nullptr, "linux", client_platforms::pt_linux, false), nullptr);
  EXPECT_EQ(GetLastVELKITError(), rc::internal_error);
  EXPECT_STREQ(GetLastVELKITDescription(), "client id pointer is null");
  EXPECT_EQ(CreateVelinor("client-1", nullptr, client_platforms::pt_linux, true), nullptr);
  EXPECT_STREQ(GetLastVELKITDescription(), "system info pointer is null");

  // Anything else: code 4 and "unknown error".
  EXPECT_EQ(c_api::create_client([]() -> velinor_iface* { throw 17; }), nullptr);
  EXPECT_EQ(GetLastVELKITError(), rc::internal_error);
  EXPECT_STREQ(GetLastVELKITDescription(), "unknown error");
  EXPECT_EQ(c_api::create_client([]() -> velinor_iface* { throw std::length_error("too long"); }), nullptr);
  EXPECT_STREQ(GetLastVELKITDescription(), "too long");

  // A later success leaves the last failure in place.
  client = CreateVelinor("client-2", "linux", client_platforms::pt_cloud, true);
  ASSERT_NE(client, nullptr);
  client->release();
  EXPECT_EQ(GetLastVELKITError(), rc::internal_error);
  EXPECT_STREQ(GetLastVELKITDescription(), "too long");
}

// What the operator configured in the environment is used or refused, never replaced: a
// value that cannot be used fails the creation with a text naming the variable.
TEST(CApi, UnusableConfigurationFromTheEnvironmentFailsTheCreation) {
  const struct {
    const char* variable;
    const char* value;
    const char* description;
  } cases[] = {
      {"VELINOR_ENDPOINTS", "http://localhost:8443", "VELINOR_ENDPOINTS entry 0 is not an https://host[:port] URL"},
      {"VELINOR_ENDPOINTS", ",", "VELINOR_ENDPOINTS names no endpoint"},
      {"VELINOR_ENDPOINTS", "", "VELINOR_ENDPOINTS names no endpoint"},
      {"VELINOR_TLS_DIR", "/nonexistent-velinor-tls",
       "VELINOR_TLS_DIR names /nonexistent-velinor-tls, which cannot be used: No such file or directory"},
      {"VELINOR_TLS_DIR", "/dev/null", "VELINOR_TLS_DIR names /dev/null, which is not a directory"},
  };
  for (const auto& c : cases) {
    ::setenv(c.variable, c.value, 1);
    velinor_iface* client = CreateVelinor("client-1", "linux", client_platforms::pt_linux, false);
    ::unsetenv(c.variable);
    EXPECT_EQ(client, nullptr) << c.value;
    if (client != nullptr) client->release();
    EXPECT_EQ(GetLastVELKITError(), rc::internal_error) << c.value;
    EXPECT_STREQ(GetLastVELKITDescription(), c.description);
  }
}

}  // namespace
