// A program with protobuf schemas of its own loads libvelinor, whose schemas register with the
// same shared protobuf runtime at load time, and neither set clashes with the other.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "os/api.h"
#include "schemas/probe.pb.h"

namespace {

TEST(SharedLibraryProtobufs, LibrarySchemasRegisterBesideTheProgramsOwn) {
  EXPECT_GT(os::api::gettid(), 0);  // keeps libvelinor a needed library of this program
  const auto& pool = *google::protobuf::DescriptorPool::generated_pool();
  for (const char* file :
       {"servant_protocol.proto", "velkit-protocol-client-statistics.proto", "velkit-protocol-error-module.proto",
        "velkit-protocol-updater-error.proto", "velkit-protocol-agent-error.proto",
        "velkit-protocol-av-service-error.proto", "velkit-protocol-proto-options.proto",
        "velkit-protocol-system-info-utils.proto", "schemas/probe.proto"}) {
    EXPECT_NE(pool.FindFileByName(file), nullptr) << file;
  }
  EXPECT_NE(pool.FindMessageTypeByName("velkit.protocol.error_module.errors"), nullptr);
  EXPECT_EQ(probe::ping::default_instance().text(), "probe");
}

}  // namespace
