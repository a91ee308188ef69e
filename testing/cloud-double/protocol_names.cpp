#include "cloud-double/protocol_names.h"

namespace cloud_double::names {

const query_paths& paths() {
  static const query_paths p{"authenticate", "settings",   "checkURL",  "checkDetect",
                             "checkDiff",    "statistics", "ProtoData", "FlatData"};
  return p;
}

const keys& json_keys() {
  static const keys k{"client_id",
                      "platform",
                      "system_info",
                      "lib_version_field",
                      "beta",
                      "token",
                      "expires_in",
                      "hash",
                      "name",
                      "verdict",
                      "url",
                      "ip_list",
                      "white",
                      "black",
                      "metadata",
                      "prev_last_update_time",
                      "diff_type",
                      "full_clean_needed",
                      "last_update_time",
                      "changed_hashes",
                      "error",
                      "status"};
  return k;
}

const std::string& websocket_target() {
  static const std::string target = std::string("/") + "ver1" + "/" + "websocket";
  return target;
}

std::uint32_t fingerprint_extension() {
  return 60001;
}

std::string rest_path(const std::string& query_name) {
  return std::string(rest_version) + "/" + query_name;
}

}  // namespace cloud_double::names
