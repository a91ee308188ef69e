// A program with protobuf schemas of its own loads libvelinor, whose schemas register with the
// same shared protobuf runtime at load time, and neither set clashes with the other. The
// program builds its error and statistics reports with the generated headers alone: their
// code, default instances and the timestamp option come from libvelinor.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "messages/velkit-protocol-client-statistics.pb.h"
#include "messages/velkit-protocol-error-module.pb.h"
#include "messages/velkit-protocol-proto-options.pb.h"
#include "os/api.h"
#include "schemas/probe.pb.h"

namespace {

namespace em = velkit::protocol::error_module;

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

TEST(SharedLibraryProtobufs, ProgramBuildsReportsWithTheLibrarysClasses) {
  em::errors report;
  report.mutable_module_info()->set_name("scanner");
  report.mutable_description()->set_error_type(7);
  report.mutable_details()->mutable_updater_error()->set_error_type(em::updater_error::wrong_hash);
  report.mutable_system_info()->mutable_os()->set_arch("x86_64");
  em::errors back;
  ASSERT_TRUE(back.ParseFromString(report.SerializeAsString()));
  EXPECT_EQ(back.GetTypeName(), "velkit.protocol.error_module.errors");
  EXPECT_EQ(back.module_info().name(), "scanner");
  EXPECT_EQ(back.details().updater_error().error_type(), em::updater_error::wrong_hash);
  EXPECT_EQ(back.system_info().os().arch(), "x86_64");
  const auto* event_time = back.GetDescriptor()->FindFieldByName("event_time");
  ASSERT_NE(event_time, nullptr);
  EXPECT_TRUE(event_time->options().GetExtension(velkit::protocol::proto_options::data_format).unix_timestamp());

  velkit::protocol::velkit_statistics::statistics stats;
  stats.set_interval_s(1);
  stats.set_event_count(0);
  EXPECT_EQ(stats.GetTypeName(), "velkit.protocol.velkit_statistics.statistics");
  EXPECT_TRUE(stats.IsInitialized());
}

}  // namespace
