// The payload filter: drops the error reports that the service's settings mark as
// uninteresting, by module (optionally only in given versions) or by module and error type.
// Every other payload, and every flatbuffers payload, passes. The cases are replaced as a
// whole by apply_settings; look-ups run concurrently under a shared lock and see either the
// old or the new cases, never a mix.
// The cases are indexed by module name and kept as the settings list them: an entry naming
// many error types and many versions costs memory for its two lists, not for every
// combination of them.
#pragma once

#include <boost/thread/shared_mutex.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qvlog/log.h"
#include "rest-client/query/request-data.h"
#include "settings_generated.h"

namespace cloud::velkit {

class payload_filter_iface {
 public:
  virtual ~payload_filter_iface();
  virtual void apply_settings(cloud::settings::PayloadFiltersT&& settings) = 0;
  // True: drop the payload.
  virtual bool filter_payload(payload_type type, const std::string& name, const std::string& data) = 0;
};

struct module_info {
  std::string name;
  std::string version;  // empty: any version
};

struct case_info {
  module_info module;
  int error_type = 0;
};

enum class proto_payload_type : int {
  error_message = 1,
};

enum class fb_payload_type : int {};

class payload_filter : public payload_filter_iface {
 public:
  explicit payload_filter(const qvlog::sublogger& log);

  // Lists the cases it takes at DBG level, at most `listed_cases` of each kind.
  void apply_settings(cloud::settings::PayloadFiltersT&& settings) override;
  bool filter_payload(payload_type type, const std::string& name, const std::string& data) override;

  bool filter_proto_payload(const std::string& name, const std::string& data);
  bool filter_fb_payload(const std::string& name, const std::string& data);
  // Never throws: a report that cannot be read is not dropped.
  bool filter_error_message(const std::string& data);

  static constexpr std::uint64_t listed_cases = 1000;

 private:
  // One settings entry that ignores some error types of its module, in every version or in
  // the versions listed. Kept as the entry's two lists, never multiplied out: the cases it
  // stands for are every (version, type) pair, versions varying fastest.
  struct typed_cases {
    std::unordered_set<int> types;
    // Each listed version with its first position in the list; an empty version matches any.
    std::unordered_map<std::string, std::size_t> versions;
    bool any_version = false;  // no versions listed
  };
  // The cases of one module name, each kind in the order of the settings.
  struct module_cases {
    bool all_any_version = false;                  // a whole-module case for any version
    std::unordered_set<std::string> all_versions;  // whole-module cases for these versions
    std::vector<typed_cases> typed;
  };
  using case_index = std::unordered_map<std::string, module_cases>;

  // The version of the first module-and-type case that matches, if any.
  static std::optional<std::string> matching_case(const module_cases& cases, const std::string& version,
                                                  int error_type);
  void list_cases(const cloud::settings::PayloadFiltersT& settings) const;

  qvlog::sublogger log_;
  mutable boost::shared_mutex mutex_;  // guards cases_
  case_index cases_;
  // Filled by the constructor, read only afterwards.
  std::map<std::string, proto_payload_type> proto_payload_types_;
  std::map<std::string, fb_payload_type> fb_payload_types_;
};

}  // namespace cloud::velkit
