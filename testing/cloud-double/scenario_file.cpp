/*
 * Reads the scenario JSON into server options and into live server behaviour. Every object is
 * checked by only_keys before its values are read, and get turns missing keys into fallbacks and
 * wrong types into scenario_error that names the key's path. read_server_options runs before a
 * server exists. apply_behaviour changes a running server. reload first runs read_server_options
 * on a throwaway options object, so that a bad document throws before anything changes.
 */
#include "cloud-double/scenario_file.h"

#include <openssl/evp.h>

#include <limits>
#include <set>
#include <type_traits>

#include "cloud-double/json_numbers.h"
#include "cloud-double/remote_settings.h"

namespace cloud_double {
namespace {

using json = nlohmann::json;

// The where text becomes the prefix of every message, e.g. "unknown key \"x\" in paths./a".
void only_keys(const json& obj, const std::set<std::string>& allowed, const std::string& where) {
  if (!obj.is_object()) throw scenario_error(where + " must be a JSON object");
  for (const auto& [key, value] : obj.items()) {
    if (!allowed.contains(key)) throw scenario_error("unknown key \"" + key + "\" in " + where);
  }
}

// Returns fallback only when the key is absent; a present key of the wrong type throws instead.
template <typename T>
T get(const json& obj, const std::string& key, const std::string& where, T fallback) {
  const auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  // bool is excluded because it counts as integral but must come from a JSON true or false.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    // nlohmann converts a float (or an integer out of range) with a plain cast: undefined
    // or silently wrong. Integer keys take integers of their type's range only.
    if (const auto value = integer_value<T>(*it)) return *value;
    throw scenario_error(where + "." + key + ": must be an integer from " +
                         std::to_string(std::numeric_limits<T>::min()) + " to " +
                         std::to_string(std::numeric_limits<T>::max()));
  } else {
    try {
      return it->get<T>();
    } catch (const json::exception& e) {
      throw scenario_error(where + "." + key + ": " + e.what());
    }
  }
}

url_verdict read_url_verdict(const json& obj, const std::string& where) {
  only_keys(obj, {"white", "black"}, where);
  // An absent white or black counts as 0.
  return {get<std::uint64_t>(obj, "white", where, 0), get<std::uint64_t>(obj, "black", where, 0)};
}

detect_verdict read_detect_verdict(const json& obj, const std::string& where) {
  only_keys(obj, {"name", "verdict"}, where);
  return {get<std::string>(obj, "name", where, ""), get<std::int64_t>(obj, "verdict", where, 0)};
}

std::string decode_base64(const std::string& text, const std::string& where) {
  // Every 4 characters give at most 3 octets; the extra 3 leave room for a short tail.
  std::string out(3 * (text.size() / 4) + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // The length check comes after decoding, so an input whose length is not a multiple of 4 is
  // rejected even if the library accepted it.
  if (n < 0 || text.size() % 4 != 0) throw scenario_error(where + " is not Base64");
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero octets.
  if (!text.empty() && text.back() == '=') --len;
  // For a 4-character text ending in "==", the library reports 3 octets; the two decrements leave
  // 1.
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

path_scenario read_path(const std::string& path, const json& obj) {
  const std::string where = "paths." + path;
  only_keys(obj,
            {"status", "body", "content_type", "delay_ms", "hold_until", "action", "times", "non_json", "wrong_types"},
            where);
  path_scenario s;
  // The presets are applied before the explicit keys, so status, body and content_type override
  // their fields. wrong_types after non_json replaces it when both are true.
  if (get<bool>(obj, "non_json", where, false)) s = path_scenario::non_json();
  if (get<bool>(obj, "wrong_types", where, false)) s = path_scenario::wrong_types(path);
  if (obj.contains("status")) {
    // The fallback is never used, because the key is known to be present.
    s.status = get<int>(obj, "status", where, 200);
    if (*s.status < 100 || *s.status > 599) throw scenario_error(where + ".status must lie between 100 and 599");
  }
  if (obj.contains("body")) s.body = get<std::string>(obj, "body", where, "");
  if (obj.contains("content_type")) s.content_type = get<std::string>(obj, "content_type", where, "");
  s.delay = std::chrono::milliseconds(get<std::int64_t>(obj, "delay_ms", where, 0));
  s.act = parse_action(get<std::string>(obj, "action", where, "respond"));
  s.times = get<int>(obj, "times", where, -1);
  const auto hold = get<std::int64_t>(obj, "hold_until", where, 0);
  if (hold < 0) throw scenario_error(where + ".hold_until must not be negative");
  // The non-negative check above keeps this cast from wrapping to a huge count.
  s.hold_until_arrived = static_cast<std::size_t>(hold);
  return s;
}

}  // namespace

// Matching is exact and case-sensitive; anything else throws scenario_error.
client_cert_mode parse_client_cert_mode(const std::string& text) {
  if (text == "require") return client_cert_mode::require;
  if (text == "request") return client_cert_mode::request;
  if (text == "none") return client_cert_mode::none;
  throw scenario_error("client certificate mode must be require, request or none, not \"" + text + "\"");
}

endpoint_mode parse_endpoint_mode(const std::string& text) {
  if (text == "serve") return endpoint_mode::serve;
  if (text == "refuse") return endpoint_mode::refuse;
  if (text == "stall") return endpoint_mode::stall;
  if (text == "wrong_san") return endpoint_mode::wrong_san;
  throw scenario_error("endpoint mode must be serve, refuse, stall or wrong_san, not \"" + text + "\"");
}

action parse_action(const std::string& text) {
  if (text == "respond") return action::respond;
  if (text == "stall") return action::stall;
  if (text == "reset") return action::reset;
  if (text == "close") return action::close;
  if (text == "goaway") return action::goaway;
  throw scenario_error("action must be respond, stall, reset, close or goaway, not \"" + text + "\"");
}

void read_server_options(const json& doc, server_options& options) {
  only_keys(doc,
            {"threads", "max_concurrent_streams", "endpoints", "token_lifetime_s", "tokens", "url_verdicts",
             "default_url_verdict", "detect_verdicts", "default_detect_verdict", "check_diff", "settings_base64",
             "settings", "payload_status", "paths", "rotation", "websocket", "ws_send", "ws_action"},
            "the scenario");
  // Absent keys keep the values already in options, so callers preset the defaults.
  options.threads = get<unsigned>(doc, "threads", "scenario", options.threads);
  options.max_concurrent_streams =
      get<unsigned>(doc, "max_concurrent_streams", "scenario", options.max_concurrent_streams);
  const auto it = doc.find("endpoints");
  // Without an endpoints key, the existing endpoint list in options stays as it is.
  if (it == doc.end()) return;
  if (!it->is_array() || it->empty()) throw scenario_error("endpoints must be a non-empty list");
  options.endpoints.clear();
  for (const auto& e : *it) {
    // The index is taken from the list before this entry is added, so it matches the entry's
    // position in the JSON array.
    const std::string where = "endpoints[" + std::to_string(options.endpoints.size()) + "]";
    only_keys(e, {"port", "tls12_only", "client_cert", "fingerprint", "mode"}, where);
    endpoint_options opt;
    // Port 0 makes the server bind any free port and read the chosen one back.
    opt.port = get<std::uint16_t>(e, "port", where, 0);
    opt.tls.tls12_only = get<bool>(e, "tls12_only", where, false);
    // The default client certificate mode is require.
    opt.tls.client_cert = parse_client_cert_mode(get<std::string>(e, "client_cert", where, "require"));
    // The fingerprint is set only when present, so absence leaves the optional empty and imposes
    // no fingerprint requirement.
    if (e.contains("fingerprint")) opt.tls.required_fingerprint = get<std::string>(e, "fingerprint", where, "");
    opt.mode = parse_endpoint_mode(get<std::string>(e, "mode", where, "serve"));
    options.endpoints.push_back(std::move(opt));
  }
}

void apply_behaviour(const json& doc, server& srv) {
  auto& svc = srv.behaviour();
  if (doc.contains("token_lifetime_s")) {
    svc.set_token_lifetime(std::chrono::seconds(get<std::int64_t>(doc, "token_lifetime_s", "scenario", 3600)));
  }
  for (const auto& token : get<std::vector<std::string>>(doc, "tokens", "scenario", {})) {
    // Tokens from the file get a fixed lifetime of 24 * 365 = 8760 hours.
    svc.add_token(token, std::chrono::hours(24 * 365));
  }
  if (const auto it = doc.find("url_verdicts"); it != doc.end()) {
    // Each URL's value is checked separately; its key path becomes part of any error message.
    for (const auto& [url, v] : it->items())
      svc.set_url_verdict(url, read_url_verdict(v, "url_verdicts." + url));
  }
  if (const auto it = doc.find("default_url_verdict"); it != doc.end()) {
    svc.set_default_url_verdict(read_url_verdict(*it, "default_url_verdict"));
  }
  if (const auto it = doc.find("detect_verdicts"); it != doc.end()) {
    for (const auto& [hash, v] : it->items()) {
      svc.set_detect_verdict(hash, read_detect_verdict(v, "detect_verdicts." + hash));
    }
  }
  if (const auto it = doc.find("default_detect_verdict"); it != doc.end()) {
    svc.set_default_detect_verdict(read_detect_verdict(*it, "default_detect_verdict"));
  }
  if (const auto it = doc.find("check_diff"); it != doc.end()) {
    for (const auto& [type, replies] : it->items()) {
      const std::string where = "check_diff." + type;
      if (!replies.is_array()) throw scenario_error(where + " must be a list");
      for (const auto& r : replies) {
        only_keys(r, {"full_clean_needed", "last_update_time", "changed_hashes"}, where);
        // Replies are pushed in list order for each type. Missing fields default to false, 0 and
        // an empty list.
        svc.push_check_diff(
            type, {get<bool>(r, "full_clean_needed", where, false), get<std::uint64_t>(r, "last_update_time", where, 0),
                   get<std::vector<std::string>>(r, "changed_hashes", where, {})});
      }
    }
  }
  if (doc.contains("settings_base64")) {
    svc.set_settings_body(decode_base64(get<std::string>(doc, "settings_base64", "scenario", ""), "settings_base64"));
  }
  // When both settings keys are present, this one is applied last and its body wins.
  if (const auto it = doc.find("settings"); it != doc.end()) {
    if (!it->is_object()) throw scenario_error("settings must be a JSON object of RemoteSettings tables");
    try {
      svc.set_settings_body(remote_settings_from_json(it->dump()));
    } catch (const std::runtime_error& e) {
      // Schema and JSON failures are rethrown as scenario_error, so callers catching scenario
      // errors see them as well.
      throw scenario_error(e.what());
    }
  }
  if (doc.contains("payload_status")) svc.set_payload_status(get<std::string>(doc, "payload_status", "scenario", "ok"));
  if (const auto it = doc.find("paths"); it != doc.end()) {
    if (!it->is_object()) throw scenario_error("paths must be a JSON object");
    for (const auto& [path, s] : it->items())
      svc.set_scenario(path, read_path(path, s));
  }
  if (const auto it = doc.find("rotation"); it != doc.end()) {
    only_keys(*it, {"goaway_after", "close_after"}, "rotation");
    // An absent goaway_after or close_after becomes 0.
    srv.set_rotation(
        {get<unsigned>(*it, "goaway_after", "rotation", 0), get<unsigned>(*it, "close_after", "rotation", 0)});
  }
  if (const auto it = doc.find("websocket"); it != doc.end()) {
    only_keys(*it, {"upgrade_status", "pong", "pong_delay_ms", "on_open"}, "websocket");
    websocket_options ws;
    ws.upgrade_status = get<int>(*it, "upgrade_status", "websocket", 0);
    const auto pong = get<std::string>(*it, "pong", "websocket", "reply");
    if (pong == "reply") {
      ws.pong = pong_mode::reply;
    } else if (pong == "never") {
      ws.pong = pong_mode::never;
    } else if (pong == "late") {
      ws.pong = pong_mode::late;
    } else {
      throw scenario_error("websocket.pong must be reply, never or late, not \"" + pong + "\"");
    }
    ws.pong_delay = std::chrono::milliseconds(get<std::int64_t>(*it, "pong_delay_ms", "websocket", 0));
    // String entries are kept as raw text. Object entries become a JSON text with data and type,
    // the same form that server::ws_send_event sends.
    for (const auto& entry : it->value("on_open", json::array())) {
      if (entry.is_string()) {
        ws.on_open.push_back(entry.get<std::string>());
      } else {
        only_keys(entry, {"type", "data"}, "websocket.on_open");
        json event;
        event["data"] = get<std::string>(entry, "data", "websocket.on_open", "");
        event["type"] = get<int>(entry, "type", "websocket.on_open", 0);
        ws.on_open.push_back(event.dump());
      }
    }
    svc.set_websocket_options(std::move(ws));
  }
  // These sends act at once on the sessions open now; a later session does not receive them.
  for (const auto& entry : doc.value("ws_send", json::array())) {
    if (entry.is_string()) {
      srv.ws_send_raw(entry.get<std::string>());
    } else {
      only_keys(entry, {"type", "data"}, "ws_send");
      srv.ws_send_event(get<int>(entry, "type", "ws_send", 0), get<std::string>(entry, "data", "ws_send", ""));
    }
  }
  // ws_action runs after ws_send, so queued sends go out before a close or reset.
  if (doc.contains("ws_action")) {
    const auto what = get<std::string>(doc, "ws_action", "scenario", "");
    if (what == "close") {
      srv.ws_close();
    } else if (what == "reset") {
      srv.ws_reset();
    } else if (what == "silent") {
      srv.ws_go_silent();
    } else {
      throw scenario_error("ws_action must be close, reset or silent, not \"" + what + "\"");
    }
  }
}

// Only path scenarios and the rotation are reset here. Other service state changes only where
// apply_behaviour finds a key for it.
void reload(const json& doc, server& srv) {
  // The keys and the endpoints are checked before anything changes.
  server_options check;
  read_server_options(doc, check);
  srv.behaviour().clear_scenarios();
  srv.set_rotation({});
  if (const auto it = doc.find("endpoints"); it != doc.end()) {
    // The loop is bounded by both sizes. A document with three endpoints applied to a two-endpoint
    // server changes indexes 0 and 1 only, and ports and TLS options are not touched.
    for (std::size_t i = 0; i < it->size() && i < srv.endpoint_count(); ++i) {
      // check.endpoints has one entry per array element, because read_server_options pushed them
      // in order, so index i is valid.
      srv.set_endpoint_mode(i, check.endpoints[i].mode);
      srv.set_required_fingerprint(i, check.endpoints[i].tls.required_fingerprint);
    }
  }
  apply_behaviour(doc, srv);
}

}  // namespace cloud_double
