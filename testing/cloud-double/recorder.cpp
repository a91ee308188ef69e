/*
 * Turns what the sessions saw into JSON records and holds them under one mutex. Each add_ method
 * passes its record to the line sink, to the recording file and, with retention on, to the
 * in-memory vectors. The sink and file pointers are copied under the lock and then used outside
 * it, so a slow consumer does not block other sessions. The static to_json overloads build the
 * records for both the sink and the file's lines.
 */
#include "cloud-double/recorder.h"

#include "cloud-double/recording_file.h"

namespace cloud_double {
namespace {

using json = nlohmann::json;

// Microseconds since the system_clock epoch.
std::int64_t micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Bodies and extension data may hold any octets: JSON carries them as text only when they
// are valid UTF-8, else as a list of octet values.
json octets(const std::string& data) {
  // dump() throws type_error on invalid UTF-8 by default; its result is discarded, and the call
  // serves only as a check. A body of the single octet 0xFF would become [255].
  try {
    json text = data;
    (void)text.dump();
    return text;
  } catch (const json::type_error&) {
    json list = json::array();
    for (unsigned char c : data)
      list.push_back(c);
    return list;
  }
}

}  // namespace

void recorder::add_connection(const connection_facts& facts) {
  // A relaxed increment is enough because only the total is read. The count grows even when
  // retention is off.
  connection_count_.fetch_add(1, std::memory_order_relaxed);
  if (const auto line = sink()) (*line)(to_json(facts).dump());
  if (const auto out = file()) out->add(facts);
  std::lock_guard lock(mutex_);
  if (keep_) connections_.push_back(facts);
}

void recorder::add_request(recorded_request rec) {
  if (const auto line = sink()) (*line)(to_json(rec).dump());
  // With retention, the file gets the record under the lock and before the move into requests_,
  // which would leave rec empty. Without retention, the lock is released first and the record is
  // moved to the file.
  std::unique_lock lock(mutex_);
  if (keep_) {
    if (file_) file_->add(rec);
    requests_.push_back(std::move(rec));
  } else if (auto out = file_) {
    lock.unlock();
    out->add(std::move(rec));
  }
}

void recorder::add_ws_message(recorded_ws_message msg) {
  if (const auto line = sink()) (*line)(to_json(msg).dump());
  if (const auto out = file()) out->add(msg);
  std::lock_guard lock(mutex_);
  if (keep_) ws_messages_.push_back(std::move(msg));
}

void recorder::add_ws_end(recorded_ws_end end) {
  if (const auto line = sink()) (*line)(to_json(end).dump());
  if (const auto out = file()) out->add(end);
  std::lock_guard lock(mutex_);
  if (keep_) ws_ends_.push_back(std::move(end));
}

// Returning a copy keeps the sink alive for the caller even if set_line_sink replaces it
// meanwhile.
std::shared_ptr<const recorder::line_sink> recorder::sink() const {
  std::lock_guard lock(mutex_);
  return sink_;
}

std::shared_ptr<recording_file> recorder::file() const {
  std::lock_guard lock(mutex_);
  return file_;
}

void recorder::note_streams_in_flight(std::size_t count) {
  // Only ever raises the maximum. A failed compare_exchange_weak reloads seen and the loop tries
  // again. With seen 3, a count of 5 stores 5, while a count of 2 leaves 3.
  std::size_t seen = max_streams_.load();
  while (count > seen && !max_streams_.compare_exchange_weak(seen, count)) {
  }
}

std::vector<connection_facts> recorder::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<recorded_request> recorder::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<recorded_ws_message> recorder::ws_messages() const {
  std::lock_guard lock(mutex_);
  return ws_messages_;
}

std::vector<recorded_ws_end> recorder::ws_ends() const {
  std::lock_guard lock(mutex_);
  return ws_ends_;
}

void recorder::clear() {
  std::lock_guard lock(mutex_);
  connections_.clear();
  requests_.clear();
  ws_messages_.clear();
  ws_ends_.clear();
  // connection_count_ is not reset here.
  max_streams_ = 0;
}

void recorder::set_retention(bool keep) {
  std::lock_guard lock(mutex_);
  keep_ = keep;
}

void recorder::set_file(std::shared_ptr<recording_file> file) {
  std::lock_guard lock(mutex_);
  file_ = std::move(file);
}

void recorder::set_line_sink(line_sink sink) {
  // An empty function is stored as null, so the add_ methods skip the sink entirely.
  auto shared = sink ? std::make_shared<const line_sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(mutex_);
  sink_ = std::move(shared);
}

json recorder::to_json(const connection_facts& f) {
  json j;
  j["record"] = "connection";
  j["connection"] = f.id;
  j["endpoint"] = f.endpoint;
  j["alpn"] = f.alpn;
  j["tls_version"] = f.tls_version;
  j["sni"] = f.sni;
  j["client_subject"] = f.client_subject;
  j["fingerprint_ext"] = f.fingerprint_ext ? octets(*f.fingerprint_ext) : json();
  j["refused"] = f.refused;
  // "refusal" appears only on refused connections.
  if (f.refused) j["refusal"] = f.refusal;
  j["time_us"] = micros(f.arrival);
  return j;
}

json recorder::to_json(const recorded_request& r) {
  json j;
  j["record"] = "request";
  j["connection"] = r.connection.id;
  j["endpoint"] = r.connection.endpoint;
  j["alpn"] = r.connection.alpn;
  j["tls_version"] = r.connection.tls_version;
  j["sni"] = r.connection.sni;
  j["client_subject"] = r.connection.client_subject;
  j["fingerprint_ext"] = r.connection.fingerprint_ext ? octets(*r.connection.fingerprint_ext) : json();
  j["stream"] = r.stream_id;
  j["method"] = r.req.method;
  j["path"] = r.req.path;
  json headers = json::array();
  for (const auto& [name, value] : r.req.headers) {
    // The recording is a test artefact, but a bearer token is still a secret.
    headers.push_back({name, name == "authorization" ? std::string("Bearer <redacted>") : value});
  }
  j["headers"] = headers;
  j["body"] = octets(r.req.body);
  j["time_us"] = micros(r.arrival);
  return j;
}

json recorder::to_json(const recorded_ws_message& m) {
  json j;
  j["record"] = "websocket";
  j["connection"] = m.connection_id;
  j["endpoint"] = m.endpoint;
  j["direction"] = m.from_client ? "in" : "out";
  j["data"] = octets(m.data);
  j["time_us"] = micros(m.time);
  return j;
}

json recorder::to_json(const recorded_ws_end& e) {
  json j;
  j["record"] = "websocket_end";
  j["connection"] = e.connection_id;
  j["endpoint"] = e.endpoint;
  j["close_frame"] = e.close_frame;
  // "close_code" appears only when a close frame arrived.
  if (e.close_frame) j["close_code"] = e.close_code;
  j["error"] = e.error;
  j["time_us"] = micros(e.time);
  return j;
}

}  // namespace cloud_double
