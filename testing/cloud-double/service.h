// The behaviour of the cloud double: what each REST path answers, the bearer tokens it
// issues and checks, its verdict tables and the per-path scenarios that override them.
// Transport-free, so the HTTP/2 and HTTP/1.1 sessions share it. Thread-safe (one mutex).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "settings_generated.h"

namespace cloud_double {

using header_list = std::vector<std::pair<std::string, std::string>>;

// One HTTP request as a session hands it over; header names are lower case.
struct request {
  std::string method;
  std::string path;
  header_list headers;
  std::string body;

  const std::string* header(const std::string& lower_name) const;
};

// What the transport does with a request instead of (or besides) answering it.
enum class action {
  respond,  // answer with the reply (after `delay`)
  stall,    // never answer; the stream or connection stays open
  reset,    // reset the stream (HTTP/2) or the connection (HTTP/1.1), after `delay` on HTTP/2
  close,    // close the whole connection without answering, after `delay` on HTTP/2
  goaway,   // answer, then end the connection: GOAWAY (HTTP/2) or "Connection: close" (HTTP/1.1)
};

// Holds the replies of a scenario until a number of its requests has arrived, or until the
// test opens it, then lets them all go: a test that needs requests open at once, or a reply
// that comes only after something else happened, waits for an event, not for a duration.
class reply_gate {
 public:
  // Opens on the count-th arrival; a gate that only the test opens has the largest count.
  explicit reply_gate(std::size_t count) : count_(count) {}

  // Counts one request; returns true when it is the one that opens the gate.
  bool arrive();
  // Opens the gate whatever has arrived; returns false when it was open already.
  bool open();
  // Runs `release` once the gate is open: at once when it is, else when it opens (on the
  // opening caller's thread, outside the gate's lock).
  void on_open(std::function<void()> release);

 private:
  std::mutex mutex_;  // guards arrived_, open_ and waiting_
  const std::size_t count_;
  std::size_t arrived_ = 0;
  bool open_ = false;
  std::vector<std::function<void()>> waiting_;
};

struct reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  action act = action::respond;
  std::chrono::milliseconds delay{0};
  std::shared_ptr<reply_gate> gate;  // answer only once it is open (then after `delay`)
};

// Overrides the built-in answer of one path ("/ver1/checkURL"; "*" for every path).
// Unset fields keep the built-in answer's; `times` counts the requests it still applies to
// (-1: all of them).
struct path_scenario {
  std::optional<int> status;
  std::optional<std::string> body;
  std::optional<std::string> content_type;
  std::chrono::milliseconds delay{0};
  action act = action::respond;
  int times = -1;
  // Holds every reply of this scenario until this many of its requests have arrived (0: none).
  std::size_t hold_until_arrived = 0;
  // Holds every reply of this scenario until the test calls service::release(path).
  bool hold_until_released = false;

  // A 200 reply whose body is not JSON.
  static path_scenario non_json();
  // A 200 reply whose keys are right and whose values have the wrong JSON types.
  static path_scenario wrong_types(const std::string& path);
  static path_scenario status_only(int status);
};

struct url_verdict {
  std::uint64_t white = 0;
  std::uint64_t black = 0;
};

struct detect_verdict {
  std::string name;
  std::int64_t verdict = 0;
};

struct check_diff_reply {
  bool full_clean_needed = false;
  std::uint64_t last_update_time = 0;
  std::vector<std::string> changed_hashes;
};

enum class token_state { valid, missing, unknown, revoked, expired };

// The WebSocket behaviour that the upgrade and the sessions follow.
enum class pong_mode { reply, never, late };
struct websocket_options {
  int upgrade_status = 0;  // 0: check the bearer token (401 when it fails); else answer this status
  pong_mode pong = pong_mode::reply;
  std::chrono::milliseconds pong_delay{0};  // for pong_mode::late
  std::vector<std::string> on_open{};       // texts sent right after each upgrade
};

class service {
 public:
  using clock = std::chrono::steady_clock;

  service();

  // The answer to one request. Also records payloads.
  reply handle(const request& req);

  // Tokens.
  void set_token_lifetime(std::chrono::seconds lifetime);
  std::string issue_token();
  void add_token(const std::string& token, std::chrono::seconds lifetime);
  void revoke_tokens();
  void expire_tokens();
  token_state check_token(const request& req) const;
  std::vector<std::string> issued_tokens() const;

  // Tables.
  void set_url_verdict(const std::string& url, url_verdict verdict);
  void set_default_url_verdict(url_verdict verdict);
  void set_detect_verdict(const std::string& hash, detect_verdict verdict);
  void set_default_detect_verdict(detect_verdict verdict);
  // Scripted check-diff replies per diff type ("url", "verdict"), answered in order; when
  // none is left the answer is "nothing changed" with the request's time.
  void push_check_diff(const std::string& diff_type, check_diff_reply reply);
  // The settings reply body (a RemoteSettings flatbuffer, or empty). The server starts with
  // a complete document naming its own endpoints; empty only when a test says so.
  void set_settings_body(std::string body);
  void set_remote_settings(const cloud::settings::RemoteSettingsT& tables);
  std::string settings_body() const;
  void set_payload_status(std::string status);

  // Scenarios.
  void set_scenario(const std::string& path, path_scenario scenario);
  void clear_scenario(const std::string& path);
  void clear_scenarios();
  // Lets the held replies of the path's scenario go, and every later one at once; false when
  // the scenario holds none (no such scenario, or released already).
  bool release(const std::string& path);

  void set_websocket_options(websocket_options options);
  websocket_options websocket() const;
  // The status of a WebSocket upgrade request: 101 to accept it.
  int upgrade_status(const request& req) const;

  struct payload {
    std::string kind;  // "ProtoData" or "FlatData"
    std::string name;
    std::string body;
  };
  std::vector<payload> payloads() const;

 private:
  struct token_info {
    clock::time_point expires_at;
    bool revoked = false;
  };

  reply builtin(const request& req);
  reply authenticate(const request& req);
  reply check_url(const request& req);
  reply check_detect(const request& req);
  reply check_diff(const request& req);
  token_state check_token_locked(const request& req) const;
  std::string new_token_locked();

  mutable std::mutex mutex_;  // guards every member below
  std::chrono::seconds token_lifetime_{3600};
  std::map<std::string, token_info> tokens_;
  std::map<std::string, url_verdict> url_verdicts_;
  url_verdict default_url_verdict_;
  std::map<std::string, detect_verdict> detect_verdicts_;
  detect_verdict default_detect_verdict_;
  std::map<std::string, std::deque<check_diff_reply>> check_diff_replies_;
  std::string settings_body_;
  std::string payload_status_ = "ok";
  std::map<std::string, path_scenario> scenarios_;
  std::map<std::string, std::shared_ptr<reply_gate>> gates_;  // of scenarios that hold replies
  websocket_options websocket_;
  std::vector<payload> payloads_;
};

// Lets the held replies of the paths go when it goes: a test that holds replies releases
// them however it ends (a failed assertion too), so that nothing still waits for them when
// the test's objects are destroyed. Declare it after whatever waits for those replies.
class release_at_end {
 public:
  release_at_end(service& svc, std::vector<std::string> paths) : svc_(svc), paths_(std::move(paths)) {}
  ~release_at_end() {
    for (const auto& path : paths_)
      svc_.release(path);
  }
  release_at_end(const release_at_end&) = delete;
  release_at_end& operator=(const release_at_end&) = delete;

 private:
  service& svc_;
  std::vector<std::string> paths_;
};

// {"error": text}, the body of every non-200 reply of the double.
std::string error_body(const std::string& text);

}  // namespace cloud_double
