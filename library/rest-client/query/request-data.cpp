/*
 * Serializes each kind of REST request body. Most kinds build a JSON object whose keys come from
 * the servant protocol schema's default field names, and return its dump. Payload, raw and
 * statistics bodies return their stored text or document, and the settings body is empty.
 * nlohmann::json objects keep their keys sorted, so the dumped key order does not follow the order
 * in which the keys were written.
 */
#include "rest-client/query/request-data.h"

#include <stdexcept>
#include <utility>

#include "common/utils.h"
#include "idl/servant_protocol.pb.h"
#include "protobufs/default-texts.h"

namespace cloud::velkit {

namespace {

// Maps the platform enum by its numeric value; any value outside 0 to 9 gives "unknown" instead of
// throwing.
const char* platform_name(client_platforms::Platforms platform) {
  switch (static_cast<unsigned>(platform)) {
    case 0:
      return "pt_windows";
    case 1:
      return "pt_linux";
    case 2:
      return "pt_bsd";
    case 3:
      return "pt_solaris";
    case 4:
      return "pt_mac_os";
    case 5:
      return "pt_win_phone";
    case 6:
      return "pt_android";
    case 7:
      return "pt_i_os";
    case 8:
      return "pt_unknown_unix";
    case 9:
      return "pt_cloud";
    default:
      return "unknown";
  }
}

}  // namespace

// Every request object calls protobufs::make_default_texts when it is built, so this call comes
// before any serialize reads the schema's default field names.
base_request_data::base_request_data() {
  protobufs::make_default_texts();
}

base_request_data::~base_request_data() = default;

// A default nlohmann::json is null, so this base body dumps as "null".
std::string base_request_data::serialize() const {
  return nlohmann::json().dump();
}

authorization_request_data::authorization_request_data(std::string_view client_id, std::string_view system_info,
                                                       std::string_view lib_version,
                                                       client_platforms::Platforms platform, bool beta)
    : client_id_(client_id), system_info_(system_info), lib_version_(lib_version), platform_(platform), beta_(beta) {}

std::string authorization_request_data::serialize() const {
  nlohmann::json body;
  // Each key is copied from the schema's defaults at the time it is written.
  body[servant_protocol::authorization_fields(servant_protocol::authorization_message::default_instance().fields())
           .client_id()] = client_id_;
  body[servant_protocol::authorization_fields(servant_protocol::authorization_message::default_instance().fields())
           .system_info()] = system_info_;
  // The platform goes out as a name such as "pt_linux", not as its number.
  body[servant_protocol::authorization_fields(servant_protocol::authorization_message::default_instance().fields())
           .platform()] = platform_name(platform_);
  body[servant_protocol::authorization_fields(servant_protocol::authorization_message::default_instance().fields())
           .beta()] = beta_;
  body[servant_protocol::authorization_fields(servant_protocol::authorization_message::default_instance().fields())
           .lib_version()] = lib_version_;
  return body.dump();
}

// The settings call sends an empty body, not "null" or "{}".
std::string settings_request_data::serialize() const {
  return {};
}

check_url_request_data::check_url_request_data(std::string_view url, std::vector<std::string>&& ip_list,
                                               std::string_view metadata)
    : url_(url), ip_list_(std::move(ip_list)), metadata_(metadata) {}

std::string check_url_request_data::serialize() const {
  // Rebuilds the field-name message on each call, so each key reflects the schema defaults at the
  // moment it is used.
  const auto keys = [] {
    return servant_protocol::check_url_fields(servant_protocol::check_url_message::default_instance().fields());
  };
  nlohmann::json body;
  body[keys().url()] = url_;
  body[keys().ip_list()] = ip_list_;  // an empty list is written as []
  // Metadata is optional: an empty string leaves the key out, and any other value is
  // base64-encoded first.
  if (!metadata_.empty()) body[keys().metadata()] = utils::encode_base64(metadata_);
  return body.dump();
}

check_detect_request_data::check_detect_request_data(std::string_view hash) : hash_(hash) {}

std::string check_detect_request_data::serialize() const {
  nlohmann::json body;
  body[servant_protocol::check_detect_fields(servant_protocol::check_detect_message::default_instance().fields())
           .sha()] = hash_;
  return body.dump();
}

check_diff_request_data::check_diff_request_data(check_type type, std::uint64_t prev_last_update_time)
    : type_(type), prev_last_update_time_(prev_last_update_time) {}

std::string check_diff_request_data::get_diff_type_name(check_type type) {
  switch (type) {
    case check_type::url:
      return "url";
    case check_type::detect:
      return "verdict";
  }
  // Reached only for a value outside the two named enumerators, for example one cast from an
  // integer.
  throw std::runtime_error("unknown diff request type " + std::to_string(static_cast<std::int32_t>(type)));
}

std::string check_diff_request_data::serialize() const {
  const auto keys = [] {
    return servant_protocol::check_diff_fields(servant_protocol::check_diff_message::default_instance().fields());
  };
  nlohmann::json body;
  body[keys().prev_last_update_time()] = prev_last_update_time_;
  // For check_type::detect with a previous update time of 0, the body holds the time 0 and the
  // type name "verdict" under their schema keys.
  body[keys().diff_type()] = get_diff_type_name(type_);
  return body.dump();
}

payload_data_request::payload_data_request(payload_type type, std::string_view name, std::string data)
    : name_(name), data_(std::move(data)), type_(type) {}

// The payload is sent byte for byte as given, with no JSON wrapping.
std::string payload_data_request::serialize() const {
  return data_;
}

statistics_request_data::statistics_request_data(nlohmann::json&& value) : json_(std::move(value)) {
  value = nullptr;  // the moved-from document is unspecified; leave it null
}

std::string statistics_request_data::serialize() const {
  return json_.dump();
}

raw_request_data::raw_request_data(std::string_view text) : text_(text) {}

std::string raw_request_data::serialize() const {
  return text_;
}

}  // namespace cloud::velkit
