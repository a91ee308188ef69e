// The "threat_detect" payload: a detection notification encoded as a size-prefixed
// FlatBuffers buffer (schema threat_detect.fbs) with the scan engine's base stamp.
#pragma once

#include <cstdint>
#include <string>

#include "nimbusd_client_ipc.pb.h"
#include "scan_report.pb.h"

namespace clsdk {

// The payload's name at the service.
inline constexpr const char* threat_detect_payload_name = "threat_detect";

// The threat type of a virus type: the service's threat class less 128 (1, 2, 4 to 9; 3 is
// never produced); 0 for a type outside the known ones.
std::uint32_t threat_type(qv::VirusType type) noexcept;

// The whole finished buffer: a 32-bit little-endian length of the rest, then the root offset
// and the tables. Fields equal to their default, and empty texts, are not written.
std::string encode_threat_detect(const cl::Detect& detect, std::uint64_t base_stamp);

}  // namespace clsdk
