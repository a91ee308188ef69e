// The names of the cloud protocol as the double speaks them: query paths, JSON keys, the
// WebSocket target and the ClientHello extension number, read from the default instances
// of the protocol schema (servant_protocol). Every other file of the double takes them here.
#pragma once

#include <cstdint>
#include <string>

namespace cloud_double::names {

// The REST version part, a literal of the protocol: "/ver1".
inline constexpr const char* rest_version = "/ver1";

struct query_paths {
  std::string authenticate, settings, check_url, check_detect, check_diff, statistics, proto_data, flat_data;
};
struct keys {
  // authenticate
  std::string client_id, platform, system_info, lib_version, beta, token, expires_in;
  // checkDetect
  std::string hash, detect_name, detect_verdict;
  // checkURL
  std::string url, ip_list, white, black, metadata;
  // checkDiff
  std::string prev_last_update_time, diff_type, full_clean_needed, last_update_time, changed_hashes;
  // common
  std::string error, status;
};

const query_paths& paths();
const keys& json_keys();
// "/ver1/websocket": "/", the version default, "/", the url default of the WebSocket message.
const std::string& websocket_target();
std::uint32_t fingerprint_extension();

// "/ver1/" followed by a query name: the full request path of that query.
std::string rest_path(const std::string& query_name);

}  // namespace cloud_double::names
