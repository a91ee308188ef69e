// Display texts of enumeration values and their reverse lookups.
#include <gtest/gtest.h>

#include "cf_enum.h"
#include "keeperd_nimbusd_ipc.pb.h"
#include "log.pb.h"
#include "nimbusd_client_ipc.pb.h"
#include "scan_report.pb.h"

namespace {

// A value with a display text gives that text, and a value without one gives its lexical name. A
// number the enum does not declare gives its decimal form, negative numbers included.
TEST(EnumText, ByLexNameOrNumber) {
  EXPECT_EQ(cf_enum_text(qv::EC_BAD_MESSAGE_SIZE), "Invalid IPC message size");
  EXPECT_EQ(cf_enum_text(static_cast<qv::ErrorCode>(14)), "14");
  EXPECT_EQ(cf_enum_text(static_cast<qv::ErrorCode>(-1)), "-1");
  EXPECT_EQ(cf_enum_text(cl::ClientMessage::SOURCE_URL_NOTIFICATION), "SOURCE_URL_NOTIFICATION");
  EXPECT_EQ(cf_enum_text(qv::Keeperd2NimbusDMessage::APPINFO_NOTIFICATION), "APPINFO_NOTIFICATION");
  EXPECT_EQ(cf_enum_text(qv::SE_JOKE), "Joke program");
  EXPECT_EQ(cf_enum_text(qv::APP_GENERIC), "APP_GENERIC");
}

// Matching ignores case but needs the whole text, so a prefix like "Syslo" finds nothing.
TEST(EnumText, FindByTextIgnoresCase) {
  const auto* types = qv::Log::LogType_descriptor();
  for (const char* text : {"SYSLOG", "syslog", "Syslog", "sYsLoG"}) {
    SCOPED_TRACE(text);
    const auto* found = cf_enum_find_by_text(types, text);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->number(), qv::Log::SYSLOG);
  }
  EXPECT_EQ(cf_enum_find_by_text(types, "Syslo"), nullptr);
  // A value without a display text is found by its name.
  const auto* tag = cf_enum_find_by_text(cl::ClientMessage::ClientMessageTag_descriptor(), "check_url_request");
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->number(), cl::ClientMessage::CHECK_URL_REQUEST);
}

// The map is keyed by each value's text and gives its number; a null descriptor yields an empty
// map instead of failing.
TEST(EnumText, TextMap) {
  const auto map = cf_enum_text_map(qv::Log::LogFacility_descriptor());
  EXPECT_EQ(map.size(), 11u);
  EXPECT_EQ(map.at("local0"), 10);
  EXPECT_EQ(map.at("daemon"), 1);
  EXPECT_TRUE(cf_enum_text_map(nullptr).empty());
}

}  // namespace
