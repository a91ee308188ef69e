// RemoteSettings flatbuffers for the double to serve: from the generated object tables (the
// tests' form) or from a JSON text of the schema (the scenario file's form).
#pragma once

#include <string>

#include "settings_generated.h"

namespace cloud_double {

// A finished RemoteSettings buffer holding the given tables (absent tables stay absent).
std::string remote_settings_buffer(const cloud::settings::RemoteSettingsT& tables);

// A RemoteSettings buffer from its JSON form ({"websocket": {"ping_period_s": 5}}), parsed
// with the settings schema; throws std::runtime_error with the parser's text on a mistake.
std::string remote_settings_from_json(const std::string& json_text);

}  // namespace cloud_double
