/*
 * Turns each request of the double into a reply. handle looks for a scenario under the exact path
 * and then under "*", uses up one of its `times`, and either lays it over the built-in answer or
 * replaces that answer. builtin checks the method, lets the authenticate path through without a
 * token, checks the bearer token and then picks the handler by path. The public members of service
 * lock the one mutex, while builtin, its handlers and the *_locked helpers run under the lock
 * their caller already holds. reply_gate counts arrivals and runs the waiting release callbacks
 * outside its own lock.
 */
#include "cloud-double/service.h"

#include <openssl/rand.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "cloud-double/protocol_names.h"
#include "cloud-double/remote_settings.h"

namespace cloud_double {
namespace {

using json = nlohmann::json;

// rfind starting at position 0 can only match at the start, so "/ver1/ProtoData/x" starts with
// "/ver1/ProtoData/" and "x/ver1/ProtoData/" does not.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Leaves content_type at the reply default, "application/json".
reply json_reply(int status, const json& body) {
  reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

reply error_reply(int status, const std::string& text) {
  reply r;
  r.status = status;
  r.body = error_body(text);
  return r;
}

// The request body as a JSON object, or an error text.
std::optional<json> parse_object(const request& req, std::string& error) {
  // json::parse throws on malformed input, an empty body included; the exception text goes into
  // `error`, and the callers answer 400 with it.
  try {
    json doc = json::parse(req.body);
    if (!doc.is_object()) {
      error = "request body is not a JSON object";
      return std::nullopt;
    }
    return doc;
  } catch (const std::exception& e) {
    error = std::string("request body is not JSON: ") + e.what();
    return std::nullopt;
  }
}

// A missing key and a key of another type are treated the same: {"url": 5} gives nullopt, so the
// handler answers 400.
std::optional<std::string> string_member(const json& doc, const std::string& key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Linear scan with an exact, case-sensitive compare, so callers pass the name in lower case; when
// a name repeats, the first value wins.
const std::string* request::header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

std::string error_body(const std::string& text) {
  json body;
  body[names::json_keys().error] = text;
  return body.dump();
}

path_scenario path_scenario::non_json() {
  path_scenario s;
  s.status = 200;
  s.body = "<html><body>this is not json</body></html>";
  return s;
}

path_scenario path_scenario::status_only(int status) {
  path_scenario s;
  s.status = status;
  return s;
}

// Each known path gets its own keys with mistyped values; any other path gets only the status key,
// set to an empty array.
path_scenario path_scenario::wrong_types(const std::string& path) {
  const auto& k = names::json_keys();
  const auto& p = names::paths();
  json body;
  if (path == names::rest_path(p.authenticate)) {
    body[k.token] = 12345;
    body[k.expires_in] = "3600";
  } else if (path == names::rest_path(p.check_url)) {
    body[k.white] = "1";
    body[k.black] = json::array({0});
  } else if (path == names::rest_path(p.check_detect)) {
    body[k.detect_name] = 7;
    body[k.detect_verdict] = true;
  } else if (path == names::rest_path(p.check_diff)) {
    body[k.full_clean_needed] = 1;
    body[k.last_update_time] = "0";
    body[k.changed_hashes] = json::array({1, 2});
  } else {
    body[k.status] = json::array();
  }
  path_scenario s;
  s.status = 200;
  s.body = body.dump();
  return s;
}

service::service() = default;

// The count goes up under the lock, and only the arrival that equals count_ tries to open the
// gate. With count 3, the first two arrivals return false and the third opens it; a fourth returns
// false. With the largest size_t as count, the gate is in practice opened only through open().
bool reply_gate::arrive() {
  {
    std::lock_guard lock(mutex_);
    if (++arrived_ != count_) return false;
  }
  return open();
}

// The callbacks are swapped out under the lock and run after it is released, so a callback that
// calls on_open or arrive again does not block on the non-recursive mutex. A second open finds
// open_ set and returns false.
bool reply_gate::open() {
  std::vector<std::function<void()>> released;
  {
    std::lock_guard lock(mutex_);
    if (open_) return false;
    open_ = true;
    released.swap(waiting_);
  }
  for (auto& release : released)
    release();
  return true;
}

// If the gate is already open, release runs right away on this thread, after the lock is dropped.
void reply_gate::on_open(std::function<void()> release) {
  {
    std::lock_guard lock(mutex_);
    if (!open_) {
      waiting_.push_back(std::move(release));
      return;
    }
  }
  release();
}

// The lock is held for the whole call, builtin included, so concurrent requests are answered one
// at a time.
reply service::handle(const request& req) {
  std::lock_guard lock(mutex_);
  std::optional<path_scenario> scenario;
  std::shared_ptr<reply_gate> gate;
  // A times of 0 means the scenario is used up, so the lookup falls through to "*" and then to
  // builtin; a times of -1 is never decremented. Example: a checkURL scenario with times 1 answers
  // the first request, drops to 0, and the second request is handled by "*" or by builtin.
  for (const auto& key : {req.path, std::string("*")}) {
    auto it = scenarios_.find(key);
    if (it == scenarios_.end() || it->second.times == 0) continue;
    scenario = it->second;
    if (it->second.times > 0) --it->second.times;
    if (auto g = gates_.find(key); g != gates_.end()) gate = g->second;
    break;
  }
  if (!scenario) return builtin(req);

  reply r;
  // A body or a non-200 status replaces the answer, so builtin never runs: no token check and no
  // payload recorded. With status 503 and no body, the body becomes {"error": "injected status
  // 503"}. A scenario with only a delay keeps builtin's answer and adds the delay.
  const bool replaces_answer = scenario->body || (scenario->status && *scenario->status != 200);
  if (!replaces_answer) r = builtin(req);
  if (scenario->status) r.status = *scenario->status;
  if (scenario->body) {
    r.body = *scenario->body;
    // A scripted body switches the type to JSON; a scenario content_type, applied next, overrides
    // this.
    r.content_type = "application/json";
  } else if (replaces_answer) {
    r.body = error_body("injected status " + std::to_string(r.status));
  }
  if (scenario->content_type) r.content_type = *scenario->content_type;
  r.delay = scenario->delay;
  r.act = scenario->act;
  r.gate = std::move(gate);  // the session counts the arrival once it has registered its reply
  return r;
}

// The method is checked first, so a GET to an unknown path gets 405, not 404. Authenticate comes
// before the token check, since that is where tokens come from.
reply service::builtin(const request& req) {
  const auto& p = names::paths();
  if (req.method != "POST") return error_reply(405, "method " + req.method + " is not allowed");
  if (req.path == names::rest_path(p.authenticate)) return authenticate(req);

  switch (check_token_locked(req)) {
    case token_state::valid:
      break;
    case token_state::missing:
      return error_reply(401, "missing bearer token");
    case token_state::unknown:
      return error_reply(401, "unknown bearer token");
    case token_state::revoked:
      return error_reply(401, "bearer token revoked");
    case token_state::expired:
      return error_reply(401, "bearer token expired");
  }

  const auto& k = names::json_keys();
  // Served raw as the flatbuffer, which may be empty.
  if (req.path == names::rest_path(p.settings)) {
    reply r;
    r.content_type = "application/octet-stream";
    r.body = settings_body_;
    return r;
  }
  if (req.path == names::rest_path(p.check_url)) return check_url(req);
  if (req.path == names::rest_path(p.check_detect)) return check_detect(req);
  if (req.path == names::rest_path(p.check_diff)) return check_diff(req);
  if (req.path == names::rest_path(p.statistics)) return json_reply(200, json{{k.status, payload_status_}});
  // The part after "<kind path>/" becomes the payload name and the body is kept as it arrived. A
  // path equal to the kind path with no slash falls through to 404, and a path ending in "/"
  // records an empty name.
  for (const auto* kind : {&p.proto_data, &p.flat_data}) {
    const std::string prefix = names::rest_path(*kind) + "/";
    if (starts_with(req.path, prefix)) {
      payloads_.push_back({*kind, req.path.substr(prefix.size()), req.body});
      return json_reply(200, json{{k.status, payload_status_}});
    }
  }
  return error_reply(404, "unknown path " + req.path);
}

// Only requires a JSON object; its members are not read. expires_in is given in seconds.
reply service::authenticate(const request& req) {
  const auto& k = names::json_keys();
  std::string error;
  if (!parse_object(req, error)) return error_reply(400, error);
  const std::string token = new_token_locked();
  tokens_[token] = {clock::now() + token_lifetime_, false};
  json body;
  body[k.token] = token;
  body[k.expires_in] = token_lifetime_.count();
  return json_reply(200, body);
}

// An unknown URL gets the default verdict, which is zeros unless a test sets it.
reply service::check_url(const request& req) {
  const auto& k = names::json_keys();
  std::string error;
  const auto doc = parse_object(req, error);
  if (!doc) return error_reply(400, error);
  const auto url = string_member(*doc, k.url);
  if (!url) return error_reply(400, "request lacks the string \"" + k.url + "\"");
  const auto it = url_verdicts_.find(*url);
  const url_verdict v = it == url_verdicts_.end() ? default_url_verdict_ : it->second;
  json body;
  body[k.white] = v.white;
  body[k.black] = v.black;
  return json_reply(200, body);
}

reply service::check_detect(const request& req) {
  const auto& k = names::json_keys();
  std::string error;
  const auto doc = parse_object(req, error);
  if (!doc) return error_reply(400, error);
  const auto hash = string_member(*doc, k.hash);
  if (!hash) return error_reply(400, "request lacks the string \"" + k.hash + "\"");
  const auto it = detect_verdicts_.find(*hash);
  const detect_verdict& v = it == detect_verdicts_.end() ? default_detect_verdict_ : it->second;
  json body;
  body[k.detect_name] = v.name;
  body[k.detect_verdict] = v.verdict;
  return json_reply(200, body);
}

// operator[] creates an empty queue for a diff type not seen before. Scripted replies are consumed
// in FIFO order.
reply service::check_diff(const request& req) {
  const auto& k = names::json_keys();
  std::string error;
  const auto doc = parse_object(req, error);
  if (!doc) return error_reply(400, error);
  const auto type = string_member(*doc, k.diff_type);
  if (!type) return error_reply(400, "request lacks the string \"" + k.diff_type + "\"");
  check_diff_reply answer;
  auto& queue = check_diff_replies_[*type];
  if (!queue.empty()) {
    answer = std::move(queue.front());
    queue.pop_front();
  } else {
    const auto it = doc->find(k.prev_last_update_time);
    // Only an unsigned integer is echoed back: 42 gives 42, while -1 or "42" leave
    // last_update_time at 0.
    if (it != doc->end() && it->is_number_unsigned()) answer.last_update_time = it->get<std::uint64_t>();
  }
  json body;
  body[k.full_clean_needed] = answer.full_clean_needed;
  body[k.last_update_time] = answer.last_update_time;
  body[k.changed_hashes] = answer.changed_hashes;
  return json_reply(200, body);
}

// 16 random bytes become 32 lower-case hex characters, high nibble first. Throws if RAND_bytes
// fails, and handle passes that exception on.
std::string service::new_token_locked() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("RAND_bytes failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += hex[b >> 4];
    token += hex[b & 15];
  }
  return token;
}

// The header must begin with "Bearer " exactly, case and single space included. Revoked is
// reported ahead of expired. Because the test is <=, a lifetime of 0 makes a token expired at
// once.
token_state service::check_token_locked(const request& req) const {
  const std::string* auth = req.header("authorization");
  static const std::string bearer = "Bearer ";
  if (auth == nullptr || !starts_with(*auth, bearer)) return token_state::missing;
  const auto it = tokens_.find(auth->substr(bearer.size()));
  if (it == tokens_.end()) return token_state::unknown;
  if (it->second.revoked) return token_state::revoked;
  if (it->second.expires_at <= clock::now()) return token_state::expired;
  return token_state::valid;
}

token_state service::check_token(const request& req) const {
  std::lock_guard lock(mutex_);
  return check_token_locked(req);
}

void service::set_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  token_lifetime_ = lifetime;
}

std::string service::issue_token() {
  std::lock_guard lock(mutex_);
  const std::string token = new_token_locked();
  tokens_[token] = {clock::now() + token_lifetime_, false};
  return token;
}

// Overwrites an existing entry of the same token, which also clears its revoked flag.
void service::add_token(const std::string& token, std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  tokens_[token] = {clock::now() + lifetime, false};
}

// Affects only the tokens that exist now; tokens issued later are valid.
void service::revoke_tokens() {
  std::lock_guard lock(mutex_);
  for (auto& [token, info] : tokens_)
    info.revoked = true;
}

// std::min keeps earlier expiry times, and tokens issued later get a full lifetime.
void service::expire_tokens() {
  std::lock_guard lock(mutex_);
  const auto now = clock::now();
  for (auto& [token, info] : tokens_)
    info.expires_at = std::min(info.expires_at, now);
}

// Returned in the map's sorted order, not in the order they were issued.
std::vector<std::string> service::issued_tokens() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [token, info] : tokens_)
    out.push_back(token);
  return out;
}

void service::set_url_verdict(const std::string& url, url_verdict verdict) {
  std::lock_guard lock(mutex_);
  url_verdicts_[url] = verdict;
}

void service::set_default_url_verdict(url_verdict verdict) {
  std::lock_guard lock(mutex_);
  default_url_verdict_ = verdict;
}

void service::set_detect_verdict(const std::string& hash, detect_verdict verdict) {
  std::lock_guard lock(mutex_);
  detect_verdicts_[hash] = std::move(verdict);
}

void service::set_default_detect_verdict(detect_verdict verdict) {
  std::lock_guard lock(mutex_);
  default_detect_verdict_ = std::move(verdict);
}

void service::push_check_diff(const std::string& diff_type, check_diff_reply reply) {
  std::lock_guard lock(mutex_);
  check_diff_replies_[diff_type].push_back(std::move(reply));
}

void service::set_settings_body(std::string body) {
  std::lock_guard lock(mutex_);
  settings_body_ = std::move(body);
}

void service::set_remote_settings(const cloud::settings::RemoteSettingsT& tables) {
  set_settings_body(remote_settings_buffer(tables));
}

std::string service::settings_body() const {
  std::lock_guard lock(mutex_);
  return settings_body_;
}

void service::set_payload_status(std::string status) {
  std::lock_guard lock(mutex_);
  payload_status_ = std::move(status);
}

// hold_until_released wins over hold_until_arrived. Each call makes a new gate; replies that
// already took the earlier gate keep it, and release(path) reaches only the new one.
void service::set_scenario(const std::string& path, path_scenario scenario) {
  std::lock_guard lock(mutex_);
  if (scenario.hold_until_released)
    gates_[path] = std::make_shared<reply_gate>(std::numeric_limits<std::size_t>::max());
  else if (scenario.hold_until_arrived > 0)
    gates_[path] = std::make_shared<reply_gate>(scenario.hold_until_arrived);
  else
    gates_.erase(path);
  scenarios_[path] = std::move(scenario);
}

// Removing the gate drops only the service's reference; replies already holding it keep theirs.
void service::clear_scenario(const std::string& path) {
  std::lock_guard lock(mutex_);
  scenarios_.erase(path);
  gates_.erase(path);
}

void service::clear_scenarios() {
  std::lock_guard lock(mutex_);
  scenarios_.clear();
  gates_.clear();
}

// Returns false when the path has no gate or its gate is open already. An opened gate stays in
// gates_, so later replies of the scenario find it open and go at once.
bool service::release(const std::string& path) {
  std::shared_ptr<reply_gate> gate;
  {
    std::lock_guard lock(mutex_);
    if (auto g = gates_.find(path); g != gates_.end()) gate = g->second;
  }
  // Opened outside the lock: the released replies run on this thread.
  return gate && gate->open();
}

void service::set_websocket_options(websocket_options options) {
  std::lock_guard lock(mutex_);
  websocket_ = std::move(options);
}

websocket_options service::websocket() const {
  std::lock_guard lock(mutex_);
  return websocket_;
}

// A nonzero upgrade_status is returned whatever the token is.
int service::upgrade_status(const request& req) const {
  std::lock_guard lock(mutex_);
  if (websocket_.upgrade_status != 0) return websocket_.upgrade_status;
  return check_token_locked(req) == token_state::valid ? 101 : 401;
}

// Returns a copy, so the caller can read it without holding the lock.
std::vector<service::payload> service::payloads() const {
  std::lock_guard lock(mutex_);
  return payloads_;
}

}  // namespace cloud_double
