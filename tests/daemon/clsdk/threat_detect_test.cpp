// The "threat_detect" payload decoded back from its bytes: the size prefix, the fields, the
// fields left out when they hold their defaults, the threat type mapping.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "clsdk/threat_detect.h"
#include "threat_detect_generated.h"

namespace {

using clsdk::fb::ThreatDetect;
using clsdk::fb::ThreatDetectFile;
using clsdk::fb::ThreatDetectVirus;

cl::Detect detection() {
  cl::Detect detect;
  detect.set_origin(qv::APP_SCAN_ENGINE);
  detect.set_path("/home/u/eicar.com");
  detect.set_sha1("3395856ce81f2b7382dee72602f798b642f14140");
  detect.set_size(68);
  detect.set_source_url("https://example.com/eicar.com");
  detect.mutable_virus()->set_type(qv::SE_KNOWN_VIRUS);
  detect.mutable_virus()->set_name("EICAR-Test-File");
  return detect;
}

// Whether a table holds the field: the generated tables hide their base, whose layout they are.
template <typename T>
bool has(const T* table, flatbuffers::voffset_t field) {
  return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

// The root of a payload after checking its size prefix and its structure.
const ThreatDetect* decode(const std::string& payload) {
  EXPECT_GE(payload.size(), 8u);
  std::uint32_t length = 0;
  std::memcpy(&length, payload.data(), 4);  // little-endian on this machine, as FlatBuffers writes it
  EXPECT_EQ(length, payload.size() - 4);
  flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  EXPECT_TRUE(clsdk::fb::VerifySizePrefixedThreatDetectBuffer(verifier));
  return clsdk::fb::GetSizePrefixedThreatDetect(payload.data());
}

TEST(ThreatDetect, FieldsDecodeBack) {
  const auto payload = clsdk::encode_threat_detect(detection(), 1700000000123);
  const auto* event = decode(payload);
  ASSERT_NE(event->file(), nullptr);
  ASSERT_NE(event->virus(), nullptr);
  EXPECT_EQ(event->file()->sha1()->str(), "3395856ce81f2b7382dee72602f798b642f14140");
  EXPECT_EQ(event->file()->path()->str(), "/home/u/eicar.com");
  EXPECT_EQ(event->file()->size(), 68u);
  EXPECT_EQ(event->virus()->name()->str(), "EICAR-Test-File");
  EXPECT_EQ(event->virus()->threat_type(), 1u);
  EXPECT_EQ(event->virus()->base_stamp(), 1700000000123u);
  ASSERT_NE(event->source_url(), nullptr);
  EXPECT_EQ(event->source_url()->str(), "https://example.com/eicar.com");
  // Never set by the daemon: absent.
  EXPECT_FALSE(has(event, ThreatDetect::VT_AUX_NUMBER));
  EXPECT_FALSE(has(event, ThreatDetect::VT_AUX_TEXT));
  EXPECT_FALSE(has(event, ThreatDetect::VT_AUX_BYTES));
  EXPECT_FALSE(has(event->virus(), ThreatDetectVirus::VT_AUX_NUMBER));
  // No file identifier: the root offset follows the size prefix at once.
  EXPECT_FALSE(flatbuffers::BufferHasIdentifier(payload.data() + 4, "TDET"));
}

TEST(ThreatDetect, DefaultsAreLeftOut) {
  auto detect = detection();
  detect.clear_source_url();
  detect.set_size(0);
  // Before any application information the base stamp is 0, and absent.
  const auto first = clsdk::encode_threat_detect(detect, 0);
  const auto* event = decode(first);
  EXPECT_FALSE(has(event, ThreatDetect::VT_SOURCE_URL));
  EXPECT_EQ(event->source_url(), nullptr);
  EXPECT_FALSE(has(event->file(), ThreatDetectFile::VT_SIZE));
  EXPECT_FALSE(has(event->virus(), ThreatDetectVirus::VT_BASE_STAMP));
  EXPECT_EQ(event->virus()->base_stamp(), 0u);
  EXPECT_TRUE(has(event->file(), ThreatDetectFile::VT_SHA1));

  // An empty text is left out like an absent one; the tables themselves are always there.
  detect.set_source_url("");
  detect.set_path("");
  detect.mutable_virus()->set_name("");
  const auto payload = clsdk::encode_threat_detect(detect, 0);
  event = decode(payload);
  EXPECT_FALSE(has(event, ThreatDetect::VT_SOURCE_URL));
  EXPECT_FALSE(has(event->file(), ThreatDetectFile::VT_PATH));
  EXPECT_FALSE(has(event->virus(), ThreatDetectVirus::VT_NAME));
  EXPECT_NE(event->file(), nullptr);
  EXPECT_NE(event->virus(), nullptr);
}

TEST(ThreatDetect, ThreatTypeOfEachVirusType) {
  const std::pair<qv::VirusType, std::uint32_t> rows[] = {
      {qv::SE_KNOWN_VIRUS, 1},   {qv::SE_VIRUS_MODIFICATION, 2},
      {qv::SE_UNKNOWN_VIRUS, 4}, {qv::SE_ADWARE, 5},
      {qv::SE_DIALER, 6},        {qv::SE_JOKE, 7},
      {qv::SE_RISKWARE, 8},      {qv::SE_HACKTOOL, 9},
  };
  auto detect = detection();
  for (const auto& [type, threat] : rows) {
    EXPECT_EQ(clsdk::threat_type(type), threat);
    detect.mutable_virus()->set_type(type);
    const auto payload = clsdk::encode_threat_detect(detect, 0);
    EXPECT_EQ(decode(payload)->virus()->threat_type(), threat) << type;
  }
}

}  // namespace
