/*
 * Builds finished RemoteSettings flatbuffers in two ways: by packing generated object tables, or
 * by parsing JSON against the schema file read at run time. complete_remote_settings supplies the
 * object form with every table present.
 */
#include "cloud-double/remote_settings.h"

#include <flatbuffers/idl.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace cloud_double {

std::string remote_settings_buffer(const cloud::settings::RemoteSettingsT& tables) {
  flatbuffers::FlatBufferBuilder fbb;
  // Finish writes the root offset. The returned string copies the builder's bytes, because the
  // builder goes away on return.
  fbb.Finish(cloud::settings::RemoteSettings::Pack(fbb, &tables));
  return std::string(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
}

cloud::settings::RemoteSettingsT complete_remote_settings(const std::vector<std::string>& endpoints) {
  namespace fs = cloud::settings;
  // Each table is created empty so that its fields take schema defaults. A null unique_ptr would
  // leave that table out of the packed buffer.
  fs::RemoteSettingsT tables;
  tables.connection = std::make_unique<fs::ConnectionT>();
  tables.connection->endpoints = endpoints;
  tables.check = std::make_unique<fs::CheckT>();
  tables.check->check_url = std::make_unique<fs::CheckUrlT>();
  tables.check->check_file = std::make_unique<fs::CheckFileT>();
  tables.timer = std::make_unique<fs::TimerT>();
  tables.cache = std::make_unique<fs::CacheT>();
  tables.cache->enabled_detects_types = std::make_unique<fs::CacheEnabledDetectsTypesT>();
  tables.cache->enabled_url_types = std::make_unique<fs::CacheEnabledURLTypesT>();
  tables.payload = std::make_unique<fs::PayloadT>();
  tables.payload_filters = std::make_unique<fs::PayloadFiltersT>();
  tables.statistics = std::make_unique<fs::StatisticsT>();
  tables.websocket = std::make_unique<fs::WebSocketT>();
  tables.adaptive_timeout_params = std::make_unique<fs::AdaptiveTimeoutParamsT>();
  return tables;
}

std::string remote_settings_from_json(const std::string& json_text) {
  // The schema is read from the source tree: the double is a stand-in run from the build.
  std::ifstream in(VELINOR_SETTINGS_SCHEMA);
  if (!in) throw std::runtime_error(std::string("cannot read the settings schema ") + VELINOR_SETTINGS_SCHEMA);
  std::ostringstream schema;
  schema << in.rdbuf();
  flatbuffers::Parser parser;
  // The schema must be parsed first, so that the same parser knows RemoteSettings as the root
  // type. The second Parse then builds the binary buffer in builder_.
  if (!parser.Parse(schema.str().c_str()) || !parser.SetRootType("RemoteSettings")) {
    throw std::runtime_error("settings schema: " + parser.error_);
  }
  if (!parser.Parse(json_text.c_str())) throw std::runtime_error("settings JSON: " + parser.error_);
  // The buffer lives in parser.builder_, which is destroyed with the parser, so its bytes are
  // copied out.
  return std::string(reinterpret_cast<const char*>(parser.builder_.GetBufferPointer()), parser.builder_.GetSize());
}

}  // namespace cloud_double
