// RemoteSettings flatbuffers for the double to serve: from the generated object tables (the
// tests' form) or from a JSON text of the schema (the scenario file's form).
#pragma once

#include <string>
#include <vector>

#include "settings_generated.h"

namespace cloud_double {

// A finished RemoteSettings buffer holding the given tables (absent tables stay absent).
std::string remote_settings_buffer(const cloud::settings::RemoteSettingsT& tables);

// Every table of a RemoteSettings document at its schema defaults (what the library has
// compiled in), with `endpoints` as the Connection table's endpoint list: the document a
// service that has nothing special to announce serves.
cloud::settings::RemoteSettingsT complete_remote_settings(const std::vector<std::string>& endpoints);

// A RemoteSettings buffer from its JSON form ({"websocket": {"ping_period_s": 5}}), parsed
// with the settings schema; throws std::runtime_error with the parser's text on a mistake.
std::string remote_settings_from_json(const std::string& json_text);

}  // namespace cloud_double
