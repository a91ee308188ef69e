/*
 * Builds the threat_detect payload from a client's detection notification. It copies the fields
 * into FlatBuffers object-API tables, translates the virus type to the service's threat type, and
 * finishes the buffer with a size prefix. The finished bytes are returned as a string.
 */
#include "clsdk/threat_detect.h"

#include <memory>

#include "threat_detect_generated.h"

namespace clsdk {

std::uint32_t threat_type(qv::VirusType type) noexcept {
  switch (type) {
    case qv::SE_KNOWN_VIRUS:
      return 1;
    case qv::SE_VIRUS_MODIFICATION:
      return 2;
    case qv::SE_UNKNOWN_VIRUS:
      return 4;
    case qv::SE_ADWARE:
      return 5;
    case qv::SE_DIALER:
      return 6;
    case qv::SE_JOKE:
      return 7;
    case qv::SE_RISKWARE:
      return 8;
    case qv::SE_HACKTOOL:
      return 9;
  }
  // Reached for any value not listed above, including one outside the enum.
  return 0;
}

std::string encode_threat_detect(const cl::Detect& detect, std::uint64_t base_stamp) {
  fb::ThreatDetectT event;
  event.file = std::make_unique<fb::ThreatDetectFileT>();
  event.file->sha1 = detect.sha1();
  event.file->path = detect.path();
  event.file->size = detect.size();
  event.virus = std::make_unique<fb::ThreatDetectVirusT>();
  event.virus->name = detect.virus().name();
  event.virus->threat_type = threat_type(detect.virus().type());
  event.virus->base_stamp = base_stamp;
  event.source_url = detect.source_url();

  // 1024 is only the initial capacity; the builder grows as needed.
  flatbuffers::FlatBufferBuilder builder(1024);
  builder.FinishSizePrefixed(fb::ThreatDetect::Pack(builder, &event));
  return {reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize()};
}

}  // namespace clsdk
