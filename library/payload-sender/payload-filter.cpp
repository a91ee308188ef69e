/*
 * Decides whether a payload is dropped. Only protobuf payloads named with the error report's type
 * name are parsed and checked, against a per-module index of cases that apply_settings rebuilds
 * from the settings' entries. A report is dropped when its module has a whole-module case for its
 * version or for any version, or a module-and-type case that lists its error type and version.
 * apply_settings builds the new index without the lock and swaps it in under the exclusive lock,
 * while filter_error_message reads it under the shared lock.
 */
#include "payload-sender/payload-filter.h"

#include <algorithm>
#include <boost/thread/locks.hpp>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include "common/urls.h"
#include "messages/velkit-protocol-error-module.pb.h"

namespace cloud::velkit {

namespace {

const std::string& error_report_name() {
  // Never destroyed: a payload sent during exit (from a static object's destructor) still
  // finds it.
  static const std::string& name = *new std::string(::velkit::protocol::error_module::errors().GetTypeName());
  return name;
}

// A module name and version of the service's settings as a line shows them (redacted, cut).
std::string with_version(const std::string& name, const std::string& version) {
  return version.empty() ? urls::logged_text(name) : urls::logged_text(name) + " " + urls::logged_text(version);
}

}  // namespace

payload_filter_iface::~payload_filter_iface() = default;

// The error report's full protobuf type name is the only payload name registered, so every other
// protobuf payload passes unfiltered.
payload_filter::payload_filter(const qvlog::sublogger& log) : log_(log) {
  proto_payload_types_.emplace(error_report_name(), proto_payload_type::error_message);
}

void payload_filter::apply_settings(cloud::settings::PayloadFiltersT&& settings) {
  // Built aside and swapped in: look-ups go on meanwhile and see the old or the new cases.
  case_index cases;
  bool complete = true;
  for (const auto& entry : settings.error_message) {
    // A null entry ends the loop. The cases built from earlier entries are still swapped in, and
    // an error is logged instead of the listing.
    if (entry == nullptr) {
      complete = false;
      break;
    }
    // An entry that ignores neither the whole module nor any type adds no case, not even an empty
    // module_cases.
    if (!entry->filter_all && entry->error_types.empty()) continue;
    auto& module = cases[entry->module_name];
    if (entry->filter_all) {
      if (entry->module_versions.empty()) module.all_any_version = true;
      for (const auto& version : entry->module_versions) {
        // An empty version in a whole-module entry widens it to any version. It is also kept in
        // all_versions, where it matches reports whose version is empty.
        if (version.empty()) module.all_any_version = true;
        module.all_versions.insert(version);
      }
      continue;
    }
    auto& typed = module.typed.emplace_back();
    typed.types.insert(entry->error_types.begin(), entry->error_types.end());
    typed.any_version = entry->module_versions.empty();
    // emplace keeps the first position of a repeated version. For example, versions ["1.0", "",
    // "1.0"] store "1.0" at 0 and "" at 1, the positions that matching_case compares.
    for (std::size_t i = 0; i < entry->module_versions.size(); ++i)
      typed.versions.emplace(entry->module_versions[i], i);
  }
  {
    boost::unique_lock<boost::shared_mutex> lock(mutex_);
    // After the swap, cases holds the old index, which is destroyed when the function returns,
    // outside the lock.
    cases_.swap(cases);
  }
  if (!complete) {
    QVLOG(log_, qvlog::levels::err) << "invalid payload filter settings";
    return;
  }
  if (log_.is_logged(qvlog::levels::dbg)) list_cases(settings);
}

// One line per case in the order the entries describe them (module-and-type cases first,
// versions varying fastest), at most listed_cases of each kind, then how many were not listed.
void payload_filter::list_cases(const cloud::settings::PayloadFiltersT& settings) const {
  std::uint64_t typed_total = 0;
  std::uint64_t whole_total = 0;
  for (const auto& entry : settings.error_message) {
    // An entry without versions counts as one case. For example, 3 types and 2 versions give 6
    // module-and-type cases, and a whole-module entry with 2 versions gives 2.
    const std::uint64_t versions = std::max<std::uint64_t>(entry->module_versions.size(), 1);
    if (entry->filter_all) {
      whole_total += versions;
    } else {
      typed_total += versions * entry->error_types.size();
    }
  }
  const std::string any;
  std::uint64_t listed = 0;
  for (const auto& entry : settings.error_message) {
    if (entry->filter_all) continue;
    const std::size_t versions = std::max<std::size_t>(entry->module_versions.size(), 1);
    for (std::size_t t = 0; t < entry->error_types.size() && listed < listed_cases; ++t) {
      // listed is checked in both loops, so listing stops at exactly listed_cases lines across all
      // entries.
      for (std::size_t v = 0; v < versions && listed < listed_cases; ++v, ++listed) {
        const std::string& version = entry->module_versions.empty() ? any : entry->module_versions[v];
        QVLOG(log_, qvlog::levels::dbg) << "ignore errors from " << with_version(entry->module_name, version)
                                        << " with code " << entry->error_types[t];
      }
    }
  }
  if (typed_total > listed) {
    QVLOG(log_, qvlog::levels::dbg) << "and " << typed_total - listed << " more ignore_cases not listed";
  }
  // The count restarts, so whole-module cases get their own listed_cases limit.
  listed = 0;
  for (const auto& entry : settings.error_message) {
    if (!entry->filter_all) continue;
    const std::size_t versions = std::max<std::size_t>(entry->module_versions.size(), 1);
    for (std::size_t v = 0; v < versions && listed < listed_cases; ++v, ++listed) {
      const std::string& version = entry->module_versions.empty() ? any : entry->module_versions[v];
      QVLOG(log_, qvlog::levels::dbg) << "ignore all errors from " << with_version(entry->module_name, version);
    }
  }
  if (whole_total > listed) {
    QVLOG(log_, qvlog::levels::dbg) << "and " << whole_total - listed << " more ignore_all_cases not listed";
  }
}

// The entries are searched in order and the first that lists the type and the version (or no
// version, or an empty one) decides; within it the case that comes first in its list of
// versions names the version.
std::optional<std::string> payload_filter::matching_case(const module_cases& cases, const std::string& version,
                                                         int error_type) {
  for (const auto& typed : cases.typed) {
    if (typed.types.count(error_type) == 0) continue;
    if (typed.any_version) return std::string();
    const auto exact = typed.versions.find(version);
    const auto any = typed.versions.find(std::string());
    if (exact == typed.versions.end() && any == typed.versions.end()) continue;
    // With versions ["2.1", ""] and version "2.1", exact is at 0 and any at 1, so "2.1" is named.
    // With ["", "2.1"] the empty case comes first and the empty string is returned, which
    // with_version logs as the bare module name.
    if (any == typed.versions.end() || (exact != typed.versions.end() && exact->second < any->second)) {
      return version;
    }
    return std::string();
  }
  return std::nullopt;
}

bool payload_filter::filter_payload(payload_type type, const std::string& name, const std::string& data) {
  switch (type) {
    case payload_type::protobuf:
      return filter_proto_payload(name, data);
    case payload_type::flatbuffers:
      return filter_fb_payload(name, data);
  }
  // Reached only for a value outside the enumerators, since every enumerator returns inside the
  // switch.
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
    // Parsing happens before the lock is taken, so a slow or failing parse never holds up
    // apply_settings.
    if (!report.ParseFromString(data)) {
      QVLOG(log_, qvlog::levels::err) << "failed to parse error message, skip filter";
      return false;
    }
    const std::string& name = report.module_info().name();
    const std::string& version = report.module_info().version();
    const int error_type = report.description().error_type();

    boost::shared_lock<boost::shared_mutex> lock(mutex_);
    const auto module = cases_.find(name);
    if (module != cases_.end()) {
      const module_cases& cases = module->second;
      // Whole-module cases are checked before typed ones, so they decide even when a typed case
      // would also match.
      if (cases.all_any_version || cases.all_versions.count(version) != 0) {
        QVLOG(log_, qvlog::levels::dbg) << "error from module " << name << " is in ignore_all_cases, skip save";
        return true;
      }
      if (const auto matched = matching_case(cases, version, error_type)) {
        QVLOG(log_, qvlog::levels::dbg) << "error from module " << with_version(name, *matched) << " with type "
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
