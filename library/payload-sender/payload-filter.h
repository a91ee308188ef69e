// The payload filter: drops the error reports that the service's settings mark as
// uninteresting, by module (optionally only in given versions) or by module and error type.
// Every other payload, and every flatbuffers payload, passes. The cases are replaced as a
// whole by apply_settings; look-ups run concurrently under a shared lock and see either the
// old or the new cases, never a mix.
#pragma once

#include <boost/thread/shared_mutex.hpp>
#include <map>
#include <string>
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

  void apply_settings(cloud::settings::PayloadFiltersT&& settings) override;
  bool filter_payload(payload_type type, const std::string& name, const std::string& data) override;

  bool filter_proto_payload(const std::string& name, const std::string& data);
  bool filter_fb_payload(const std::string& name, const std::string& data);
  // Never throws: a report that cannot be read is not dropped.
  bool filter_error_message(const std::string& data);

 private:
  qvlog::sublogger log_;
  mutable boost::shared_mutex mutex_;  // guards ignore_cases_ and ignore_all_cases_
  std::vector<case_info> ignore_cases_;
  std::vector<module_info> ignore_all_cases_;
  // Filled by the constructor, read only afterwards.
  std::map<std::string, proto_payload_type> proto_payload_types_;
  std::map<std::string, fb_payload_type> fb_payload_types_;
};

}  // namespace cloud::velkit
