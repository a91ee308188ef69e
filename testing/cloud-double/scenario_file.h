// The JSON scenario file of the `cloud-double` program: endpoints and behaviour in one
// document. Keys it does not know make it fail, so a typo never passes silently.
//
// {"threads": 2, "max_concurrent_streams": 256,
//  "endpoints": [{"port": 0, "tls12_only": false, "client_cert": "require|request|none",
//                 "fingerprint": "text", "mode": "serve|refuse|stall|wrong_san"}],
//  "token_lifetime_s": 3600, "tokens": ["fixed token"],
//  "url_verdicts": {"url": {"white": 1, "black": 0}}, "default_url_verdict": {...},
//  "detect_verdicts": {"hash": {"name": "n", "verdict": 3}}, "default_detect_verdict": {...},
//  "check_diff": {"url": [{"full_clean_needed": false, "last_update_time": 1,
//                          "changed_hashes": ["h"]}]},
//  "settings": {"websocket": {"ping_period_s": 5}} (RemoteSettings tables, as flatc's JSON),
//  or "settings_base64": "..." (a ready buffer; without either, a complete document at the
//  schema defaults naming the double's own endpoints), "payload_status": "ok",
//  "paths": {"/ver1/checkURL": {"status": 500, "body": "text", "delay_ms": 10,
//            "hold_until": 40 (answer once 40 of its requests have arrived),
//            "action": "respond|stall|reset|close|goaway", "times": -1,
//            "non_json": true, "wrong_types": true}},
//  "rotation": {"goaway_after": 0, "close_after": 0} (HTTP/2 connections end after N requests),
//  "websocket": {"upgrade_status": 0, "pong": "reply|never|late", "pong_delay_ms": 0,
//                "on_open": [{"type": 0, "data": "..."}, "raw text"]},
//  "ws_send": [{"type": 0, "data": "..."}, "raw text"], "ws_action": "close|reset|silent"}
// "ws_send" and "ws_action" act on the WebSocket sessions open when the document is applied.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "cloud-double/server.h"

namespace cloud_double {

struct scenario_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Fills the endpoint and thread options of `options` from the document.
void read_server_options(const nlohmann::json& doc, server_options& options);
// Applies the behaviour part of the document to a running server.
void apply_behaviour(const nlohmann::json& doc, server& srv);
// Applies a changed document to a running server: path scenarios and the rotation are replaced, endpoint
// modes and required fingerprints follow the document; ports and TLS options stay.
void reload(const nlohmann::json& doc, server& srv);

client_cert_mode parse_client_cert_mode(const std::string& text);
endpoint_mode parse_endpoint_mode(const std::string& text);
action parse_action(const std::string& text);

}  // namespace cloud_double
