/*
 * Supplies the double's protocol names by reading them from the default instances of the
 * servant_protocol messages. Each function builds its value on the first call into a
 * function-local static and returns it by reference afterwards. C++ makes that first
 * initialization thread-safe. rest_path alone builds a new string on each call.
 */
#include "cloud-double/protocol_names.h"

#include "idl/servant_protocol.pb.h"

namespace cloud_double::names {

// Every name is read once from the protocol schema's default instances, the way the
// library reads them, so the double and the library can never disagree.
const query_paths& paths() {
  using namespace servant_protocol;
  // query_paths is filled by position, so this list must follow the declared member order of
  // query_paths.
  static const query_paths p{
      authorization_message::default_instance().url(), settings_message::default_instance().url(),
      check_url_message::default_instance().url(),     check_detect_message::default_instance().url(),
      check_diff_message::default_instance().url(),    statistics_message::default_instance().url(),
      protodata_message::default_instance().url(),     flatdata_message::default_instance().url()};
  return p;
}

const keys& json_keys() {
  using namespace servant_protocol;
  static const keys k = [] {
    const auto& auth = authorization_message::default_instance().fields();
    const auto& detect = check_detect_message::default_instance().fields();
    const auto& url = check_url_message::default_instance().fields();
    const auto& diff = check_diff_message::default_instance().fields();
    const auto& common = common_message::default_instance().fields();
    // Also positional: the lifetime field fills expires_in and sha fills hash, so reordering
    // either list swaps keys silently.
    return keys{auth.client_id(),
                auth.platform(),
                auth.system_info(),
                auth.lib_version(),
                auth.beta(),
                auth.token(),
                auth.lifetime(),
                detect.sha(),
                detect.detect_name(),
                detect.detect_verdict(),
                url.url(),
                url.ip_list(),
                url.white_category(),
                url.black_category(),
                url.metadata(),
                diff.prev_last_update_time(),
                diff.diff_type(),
                diff.full_clean_needed(),
                diff.last_update_time(),
                diff.changed_hashes(),
                common.error(),
                common.status()};
  }();
  return k;
}

const std::string& websocket_target() {
  const auto& ws = servant_protocol::websocket_message::default_instance();
  // The default instance is fetched on every call, but the target string is built only on the
  // first.
  static const std::string target = "/" + ws.version() + "/" + ws.url();
  return target;
}

std::uint32_t fingerprint_extension() {
  static const std::uint32_t number = servant_protocol::client_ssl_fingerprint_extension::default_instance().extnum();
  return number;
}

std::string rest_path(const std::string& query_name) {
  // rest_version begins with "/", so a name like "settings" gives "/ver1/settings".
  return std::string(rest_version) + "/" + query_name;
}

}  // namespace cloud_double::names
