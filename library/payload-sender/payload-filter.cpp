#include "payload-sender/payload-filter.h"

#include <boost/thread/locks.hpp>
#include <exception>
#include <mutex>
#include <utility>

#include "messages/velkit-protocol-error-module.pb.h"

namespace cloud::velkit {

namespace {

const std::string& error_report_name() {
  static const std::string name = ::velkit::protocol::error_module::errors().GetTypeName();
  return name;
}

std::string with_version(const std::string& name, const std::string& version) {
  return version.empty() ? name : name + " " + version;
}

}  // namespace

payload_filter_iface::~payload_filter_iface() = default;

payload_filter::payload_filter(const qvlog::sublogger& log) : log_(log) {
  proto_payload_types_.emplace(error_report_name(), proto_payload_type::error_message);
}

void payload_filter::apply_settings(cloud::settings::PayloadFiltersT&& settings) {
  boost::unique_lock<boost::shared_mutex> lock(mutex_);
  ignore_cases_.clear();
  ignore_all_cases_.clear();
  for (const auto& entry : settings.error_message) {
    if (entry == nullptr) {
      QVLOG(log_, qvlog::levels::err) << "invalid payload filter settings";
      return;
    }
    if (entry->filter_all) {
      if (entry->module_versions.empty()) {
        ignore_all_cases_.push_back({entry->module_name, {}});
      }
      for (const auto& version : entry->module_versions)
        ignore_all_cases_.push_back({entry->module_name, version});
      continue;
    }
    for (const int type : entry->error_types) {
      if (entry->module_versions.empty()) {
        ignore_cases_.push_back({{entry->module_name, {}}, type});
      }
      for (const auto& version : entry->module_versions)
        ignore_cases_.push_back({{entry->module_name, version}, type});
    }
  }
  for (const auto& c : ignore_cases_) {
    QVLOG(log_, qvlog::levels::dbg) << "ignore errors from " << with_version(c.module.name, c.module.version)
                                    << " with code " << c.error_type;
  }
  for (const auto& m : ignore_all_cases_) {
    QVLOG(log_, qvlog::levels::dbg) << "ignore all errors from " << with_version(m.name, m.version);
  }
}

bool payload_filter::filter_payload(payload_type type, const std::string& name, const std::string& data) {
  switch (type) {
    case payload_type::protobuf:
      return filter_proto_payload(name, data);
    case payload_type::flatbuffers:
      return filter_fb_payload(name, data);
  }
  QVLOG(log_, qvlog::levels::err) << "unknown payload type, do not filter";
  return false;
}

bool payload_filter::filter_proto_payload(const std::string& name, const std::string& data) {
  const auto found = proto_payload_types_.find(name);
  if (found != proto_payload_types_.end() && found->second == proto_payload_type::error_message) {
    return filter_error_message(data);
  }
  QVLOG(log_, qvlog::levels::dbg) << "message name " << name << " is unknown to payload filter, skip filter";
  return false;
}

bool payload_filter::filter_fb_payload(const std::string&, const std::string&) {
  QVLOG(log_, qvlog::levels::dbg) << "no flatbuffer filters defined, do not filter";
  return false;
}

bool payload_filter::filter_error_message(const std::string& data) {
  try {
    ::velkit::protocol::error_module::errors report;
    if (!report.ParseFromString(data)) {
      QVLOG(log_, qvlog::levels::err) << "failed to parse error message, skip filter";
      return false;
    }
    const std::string& name = report.module_info().name();
    const std::string& version = report.module_info().version();
    const int error_type = report.description().error_type();

    boost::shared_lock<boost::shared_mutex> lock(mutex_);
    for (const auto& m : ignore_all_cases_) {
      if (m.name == name && (m.version.empty() || m.version == version)) {
        QVLOG(log_, qvlog::levels::dbg) << "error from module " << name << " is in ignore_all_cases, skip save";
        return true;
      }
    }
    for (const auto& c : ignore_cases_) {
      if (c.error_type == error_type && c.module.name == name &&
          (c.module.version.empty() || c.module.version == version)) {
        QVLOG(log_, qvlog::levels::dbg) << "error from module " << with_version(name, c.module.version) << " with type "
                                        << error_type << " is in ignore_cases, skip save";
        return true;
      }
    }
    QVLOG(log_, qvlog::levels::dbg) << "error_message from module " << with_version(name, version) << " with type "
                                    << error_type << " is not in filter cases";
    return false;
  } catch (const std::exception& e) {
    QVLOG(log_, qvlog::levels::err) << "failed to filter error message because of: " << e.what();
  } catch (...) {
    QVLOG(log_, qvlog::levels::err) << "failed to filter error message because of unknown error";
  }
  return false;
}

}  // namespace cloud::velkit
