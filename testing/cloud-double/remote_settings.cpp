#include "cloud-double/remote_settings.h"

#include <flatbuffers/idl.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace cloud_double {

std::string remote_settings_buffer(const cloud::settings::RemoteSettingsT& tables) {
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(cloud::settings::RemoteSettings::Pack(fbb, &tables));
  return std::string(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
}

std::string remote_settings_from_json(const std::string& json_text) {
  // The schema is read from the source tree: the double is a stand-in run from the build.
  std::ifstream in(VELINOR_SETTINGS_SCHEMA);
  if (!in) throw std::runtime_error(std::string("cannot read the settings schema ") + VELINOR_SETTINGS_SCHEMA);
  std::ostringstream schema;
  schema << in.rdbuf();
  flatbuffers::Parser parser;
  if (!parser.Parse(schema.str().c_str()) || !parser.SetRootType("RemoteSettings")) {
    throw std::runtime_error("settings schema: " + parser.error_);
  }
  if (!parser.Parse(json_text.c_str())) throw std::runtime_error("settings JSON: " + parser.error_);
  return std::string(reinterpret_cast<const char*>(parser.builder_.GetBufferPointer()), parser.builder_.GetSize());
}

}  // namespace cloud_double
