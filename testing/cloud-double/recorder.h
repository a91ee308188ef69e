// What the cloud double saw: every TLS connection (accepted or refused), every request,
// every WebSocket message in both directions and the most HTTP/2 streams in flight at once.
// Thread-safe; an optional line sink receives each record as one JSON text as it happens,
// made and handed over outside the recorder's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud-double/service.h"

namespace cloud_double {

// What the TLS handshake of one connection showed.
struct connection_facts {
  std::uint64_t id = 0;
  std::size_t endpoint = 0;
  std::string alpn;         // "h2", "http/1.1" or empty when the client offered none we speak
  std::string tls_version;  // "TLSv1.3", "TLSv1.2"
  std::string sni;
  std::string client_subject;                  // RFC 2253 text, empty without a certificate
  std::optional<std::string> fingerprint_ext;  // data of ClientHello extension 60001
  bool refused = false;
  std::string refusal;  // why the handshake failed or was refused
  std::chrono::system_clock::time_point arrival;
};

struct recorded_request {
  connection_facts connection;
  std::int32_t stream_id = 0;  // 0 on HTTP/1.1
  request req;
  std::chrono::system_clock::time_point arrival;
};

struct recorded_ws_message {
  std::uint64_t connection_id = 0;
  std::size_t endpoint = 0;
  bool from_client = false;
  std::string data;
  std::chrono::system_clock::time_point time;
};

// How one WebSocket session ended, seen from the double's read loop.
struct recorded_ws_end {
  std::uint64_t connection_id = 0;
  std::size_t endpoint = 0;
  bool close_frame = false;  // a close frame of the client had arrived (code below); else it broke off
  int close_code = 0;
  std::string error;  // the read loop's error text
  std::chrono::system_clock::time_point time;
};

class recording_file;

class recorder {
 public:
  using line_sink = std::function<void(const std::string&)>;

  void add_connection(const connection_facts& facts);
  void add_request(recorded_request rec);
  void add_ws_message(recorded_ws_message msg);
  void add_ws_end(recorded_ws_end end);
  void note_streams_in_flight(std::size_t count);

  std::vector<connection_facts> connections() const;
  std::vector<recorded_request> requests() const;
  std::vector<recorded_ws_message> ws_messages() const;
  std::vector<recorded_ws_end> ws_ends() const;
  std::size_t max_streams_in_flight() const { return max_streams_.load(); }
  // Connections seen so far (accepted or refused), counted also without retention.
  std::size_t connection_count() const { return connection_count_.load(); }
  void clear();

  // Whether records are kept in memory for connections(), requests() and ws_messages()
  // (default true). Long runs (the program, benchmarks) turn it off; the line sink and the
  // stream count go on.
  void set_retention(bool keep);

  // Called with one JSON text per record, from the recording thread and outside the
  // recorder's lock: the text is made and written without holding up other sessions, so the
  // sink must be thread-safe (recording_file is). Set it before traffic starts; once the
  // sink is replaced, no call of the old one starts.
  void set_line_sink(line_sink sink);
  // Hands every record to the file, which makes and writes its line on a thread of its own
  // (null: none). Set it before traffic starts; the file must outlive the traffic.
  void set_file(std::shared_ptr<recording_file> file);

  static nlohmann::json to_json(const connection_facts& facts);
  static nlohmann::json to_json(const recorded_request& rec);
  static nlohmann::json to_json(const recorded_ws_message& msg);
  static nlohmann::json to_json(const recorded_ws_end& end);

 private:
  std::shared_ptr<const line_sink> sink() const;
  std::shared_ptr<recording_file> file() const;

  mutable std::mutex mutex_;  // guards everything below
  std::vector<connection_facts> connections_;
  std::vector<recorded_request> requests_;
  std::vector<recorded_ws_message> ws_messages_;
  std::vector<recorded_ws_end> ws_ends_;
  std::shared_ptr<const line_sink> sink_;
  std::shared_ptr<recording_file> file_;
  bool keep_ = true;
  std::atomic<std::size_t> max_streams_{0};
  std::atomic<std::size_t> connection_count_{0};
};

}  // namespace cloud_double
