/*
 * Stands in for the velinor client library inside a test process. CreateVelinor hands out a
 * client_t whose calls look up answers in a script_t, note what they were asked in a record_t, and
 * may block on holds the test controls. Every object shares one state_t behind one mutex and one
 * condition variable. Each function that changes a hold, the pass count or the stop count notifies
 * all waiters, and each blocked call rechecks its own condition. Answers are read from the script
 * at call time, so set_script affects the next calls. Result and settings objects count themselves
 * alive until release().
 */
#include "fake_velinor.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <cstdlib>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "velinor/c_api.h"
#include "velinor/rc.h"

namespace fake_velinor {

namespace {

struct state_t {
  std::mutex mutex;
  std::condition_variable released;
  script_t script;
  record_t record;
  // While true, checks wait in wait_while_held unless a pass is available.
  bool hold = false;
  int passes = 0;  // checks let through while held
  // Counts the calls currently inside wait_while_held, whether blocked or about to leave.
  int waiting = 0;
  // While true, connect() waits after its entry gate until stop() is called or the hold is lifted.
  bool hold_connect = false;
  bool connect_waiting = false;
  // Holds connect() at its first gate, which only hold_connect_entry(false) or reset() opens;
  // stop() does not.
  bool hold_connect_entry = false;
  bool connect_at_entry = false;
  unsigned stops = 0;  // stop() calls: each ends a connect that waits
  cloud::velkit::log_handler_iface* handler = nullptr;
  // Set only by a failing CreateVelinor and read by GetLastVELKITError and
  // GetLastVELKITDescription.
  int last_error = 0;
  std::string last_description;
  // A long-running process (a load benchmark) asks for checks not to be kept: the record of
  // every check would grow for the whole run.
  bool record_checks = std::getenv("FAKE_VELINOR_NO_RECORD") == nullptr;
  // A process whose checks must hold the caller's threads (a whole daemon under test) names
  // the start of the URLs and hashes to hold: those wait until the client is stopped.
  std::string hold_prefix = std::getenv("FAKE_VELINOR_HOLD_PREFIX") ? std::getenv("FAKE_VELINOR_HOLD_PREFIX") : "";
};

// The instance is created on first use, so the FAKE_VELINOR_* variables are read once per process
// at that moment.
state_t& state() {
  static state_t instance;
  return instance;
}

void note(const char* call) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.record.calls.emplace_back(call);
}

// Blocks in two stages. First, a name that starts with a non-empty hold_prefix waits until stop()
// is called after the check entered. Then every call waits at the hold_checks gate, where each
// held pass is used up. Example: after hold_checks(true) and let_checks_through(2), the first two
// callers pass as passes goes 2 to 1 to 0, and the third waits. The name is recorded in entered
// before any waiting, so blocked calls are visible too.
void wait_while_held(const char* what) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  if (s.record_checks) s.record.entered.emplace_back(what);
  ++s.waiting;
  // A name shorter than the prefix compares as the whole name and never matches.
  if (!s.hold_prefix.empty() && std::string_view(what).substr(0, s.hold_prefix.size()) == s.hold_prefix) {
    const unsigned stops = s.stops;
    s.released.wait(lock, [&] { return s.stops != stops; });
  }
  s.released.wait(lock, [&] { return !s.hold || s.passes > 0; });
  // Passes are used up only while held; a call let through by hold_checks(false) takes none.
  if (s.hold) --s.passes;
  --s.waiting;
}

// A call's scripted lines, as the library delivers them in its synchronous log mode: on the
// calling thread, before the call returns.
void deliver(cloud::velkit::log_handler_iface* handler,
             const std::vector<std::pair<std::string, qvlog::level>>& lines) {
  if (handler == nullptr) return;
  for (const auto& [text, level] : lines)
    handler->on_log(text.c_str(), level);
}

// Flattens one addrinfo entry into plain values a test can compare. Ports are converted from
// network byte order, and canonname records only whether a name is present. The address text stays
// empty when there is no ai_addr or the family is not AF_INET or AF_INET6.
address_entry_t describe(const addrinfo& entry) {
  address_entry_t out;
  out.family = entry.ai_family;
  out.socktype = entry.ai_socktype;
  out.protocol = entry.ai_protocol;
  out.flags = entry.ai_flags;
  out.addrlen = entry.ai_addrlen;
  out.canonname = entry.ai_canonname != nullptr;
  if (entry.ai_addr == nullptr) return out;
  out.sa_family = entry.ai_addr->sa_family;
  char text[INET6_ADDRSTRLEN] = {};
  if (entry.ai_addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry.ai_addr);
    out.port = ntohs(in->sin_port);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else if (entry.ai_addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry.ai_addr);
    out.port = ntohs(in6->sin6_port);
    out.flowinfo = in6->sin6_flowinfo;
    out.scope_id = in6->sin6_scope_id;
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  }
  out.address = text;
  return out;
}

// Counted in results_alive from construction until release() deletes it.
class url_result_t final : public cloud::velkit::check_url_result_iface {
 public:
  explicit url_result_t(std::uint64_t verdict) : verdict_(verdict) { change_results(1); }
  ~url_result_t() override { change_results(-1); }
  std::uint64_t verdict() const override { return verdict_; }
  void release() override { delete this; }

  static void change_results(int delta) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.record.results_alive += delta;
  }

 private:
  std::uint64_t verdict_;
};

// Shares url_result_t's counter, so results_alive counts both kinds of result.
class detect_result_t final : public cloud::velkit::check_detect_result_iface {
 public:
  detect_result_t(std::int64_t verdict, std::string name) : verdict_(verdict), name_(std::move(name)) {
    url_result_t::change_results(1);
  }
  ~detect_result_t() override { url_result_t::change_results(-1); }
  const char* name() const override { return name_.c_str(); }
  std::int64_t verdict() const override { return verdict_; }
  void release() override { delete this; }

 private:
  std::int64_t verdict_;
  std::string name_;
};

// Only set_credentials is recorded and returns a scripted code. Every endpoint and TLS method
// returns rc::deprecated without recording anything. Each object is counted in settings_alive
// until release().
class settings_t final : public cloud::velkit::public_settings_iface {
 public:
  settings_t() { change(1); }
  ~settings_t() override { change(-1); }
  int reset_endpoints() override { return cloud::velkit::rc::deprecated; }
  int add_endpoint(const char*) override { return cloud::velkit::rc::deprecated; }
  int remove_endpoint(const char*) override { return cloud::velkit::rc::deprecated; }
  int set_credentials(const char* client_id, const char* system_info, client_platforms::Platforms platform,
                      bool beta) override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.record.calls.emplace_back("set_credentials");
    s.record.credentials.push_back({client_id, system_info, platform, beta});
    return s.script.set_credentials_rc;
  }
  int set_ssl_ctx(const char*, const char*, const char*, const char*) override { return cloud::velkit::rc::deprecated; }
  int set_server_ssl_ctx(const char*) override { return cloud::velkit::rc::deprecated; }
  int set_client_ssl_ctx(const char*, const char*, const char*) override { return cloud::velkit::rc::deprecated; }
  void release() override {
    note("settings release");
    delete this;
  }
  int set_ssl_ctx_ex(const char**, unsigned long, const char*, const char*, const char*) override {
    return cloud::velkit::rc::deprecated;
  }
  int set_server_ssl_ctx_ex(const char**, unsigned long) override { return cloud::velkit::rc::deprecated; }

 private:
  static void change(int delta) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.record.settings_alive += delta;
  }
};

// The constructor records "CreateVelinor". CreateVelinor builds a client only after its scripted
// failures are checked, so the entry marks successful creations only.
class client_t final : public cloud::velkit::velinor_iface {
 public:
  client_t() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.record.calls.emplace_back("CreateVelinor");
    ++s.record.clients_alive;
  }
  ~client_t() override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    --s.record.clients_alive;
  }

  // Waits before reading the script, so a script changed while the call was held still applies. An
  // unlisted hash gets other_hash. The result is set only when answer.result is true, while the
  // scripted rc is returned either way.
  int check_detect(const char* hash, cloud::velkit::check_detect_result_iface** result) override {
    wait_while_held(hash);
    detect_answer_t answer;
    {
      auto& s = state();
      std::lock_guard lock(s.mutex);
      if (s.record_checks) {
        s.record.calls.emplace_back("check_detect");
        s.record.hash_checks.emplace_back(hash);
      }
      const auto found = s.script.hashes.find(hash);
      answer = found != s.script.hashes.end() ? found->second : s.script.other_hash;
    }
    if (answer.result) *result = new detect_result_t(answer.verdict, answer.name);
    return answer.rc;
  }

  int check_url(const char* url, cloud::velkit::check_url_result_iface** result, bool resolve) override {
    url_call_t call;
    call.url = url;
    call.resolve = resolve;
    return answer_url(std::move(call), result);
  }

  // Both check_url overloads go through answer_url. This one also records each addrinfo entry in
  // ai_next order.
  int check_url(const char* url, addrinfo* addresses, cloud::velkit::check_url_result_iface** result) override {
    // A null list is refused before any wait or record.
    if (addresses == nullptr) return cloud::velkit::rc::invalid_parameter_error;
    url_call_t call;
    call.url = url;
    call.with_addresses = true;
    for (const addrinfo* entry = addresses; entry != nullptr; entry = entry->ai_next)
      call.addresses.push_back(describe(*entry));
    return answer_url(std::move(call), result);
  }

  // A null handler is refused without recording the call. A scripted non-zero rc is recorded but
  // installs nothing.
  int set_log_handler(cloud::velkit::log_handler_iface* handler) override {
    if (handler == nullptr) return cloud::velkit::rc::invalid_parameter_error;
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.record.calls.emplace_back("set_log_handler");
    if (s.script.set_log_handler_rc != 0) return s.script.set_log_handler_rc;
    s.handler = handler;
    s.record.handler_installed = true;
    return 0;
  }

  int reset_log_handler() override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.record.calls.emplace_back("reset_log_handler");
    s.handler = nullptr;
    s.record.handler_installed = false;
    return 0;
  }

  int set_log_level(qvlog::level level) override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.record.calls.emplace_back("set_log_level");
    s.record.log_levels.push_back(level);
    return s.script.set_log_level_rc;
  }

  // Passes two gates in turn: the entry hold, then hold_connect, which stop() also ends. The stop
  // count is taken after the entry gate, so a stop() made during the entry wait does not open the
  // second gate. entered_at_connected records how many checks had entered when connect went on.
  int connect() override {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.record.calls.emplace_back("connect");
    s.connect_at_entry = true;
    s.released.wait(lock, [&] { return !s.hold_connect_entry; });
    s.connect_at_entry = false;
    const unsigned stops = s.stops;
    s.connect_waiting = true;
    s.released.wait(lock, [&] { return !s.hold_connect || s.stops != stops; });
    s.connect_waiting = false;
    s.record.entered_at_connected = static_cast<long>(s.record.entered.size());
    const int rc = s.script.connect_rc;
    const auto lines = s.script.connect_log;
    auto* handler = s.handler;
    // The script's lines and the handler are copied under the mutex. The lines are then delivered
    // without it, so a handler that calls back into this fake does not block on the non-recursive
    // mutex.
    lock.unlock();
    deliver(handler, lines);
    return rc;
  }

  int check_tls_material() override {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.record.calls.emplace_back("check_tls_material");
    const int rc = s.script.check_tls_material_rc;
    const auto lines = s.script.check_tls_material_log;
    auto* handler = s.handler;
    lock.unlock();
    deliver(handler, lines);
    return rc;
  }

  int async_connect() override { return cloud::velkit::rc::deprecated; }
  // Raising stops opens connect()'s second gate and releases prefix-held checks. It does not open
  // the hold_checks gate.
  void stop() override {
    auto& s = state();
    {
      std::lock_guard lock(s.mutex);
      s.record.calls.emplace_back("stop");
      ++s.stops;
    }
    s.released.notify_all();
  }

  cloud::velkit::public_settings_iface* settings() const override {
    // Recorded before the null script flag is checked, so a call that returns null still appears.
    note("settings");
    auto& s = state();
    {
      std::lock_guard lock(s.mutex);
      if (s.script.settings_null) return nullptr;
    }
    return new settings_t;
  }

  int send_fb_payload(const char* name, const char* data, std::uint64_t size) override {
    wait_while_held(name);
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.record.calls.emplace_back("send_fb_payload");
    // Stores exactly size bytes, so embedded zero bytes are kept.
    s.record.payloads.emplace_back(name, std::string(data, size));
    return s.script.send_fb_payload_rc;
  }

  int send_proto_payload(const char*, const char*, std::uint64_t) override { return cloud::velkit::rc::deprecated; }
  int send_wsc_report(const char*, std::uint32_t) override { return cloud::velkit::rc::deprecated; }

  void release() override {
    {
      auto& s = state();
      std::lock_guard lock(s.mutex);
      s.record.calls.emplace_back("release");
      // Records the releasing thread so a test can check which thread gave the client up.
      s.record.release_thread = std::this_thread::get_id();
    }
    delete this;
  }

  int set_log_handler_ex(cloud::velkit::log_handler_iface*, const char*) override {
    return cloud::velkit::rc::deprecated;
  }
  int set_log_mode(qvlog::log_mode) override { return cloud::velkit::rc::deprecated; }
  int check_url_with_metadata(cloud::velkit::check_url_result_iface**, const char*, const char*, std::uint64_t,
                              bool) override {
    return cloud::velkit::rc::deprecated;
  }
  int check_url_with_metadata(cloud::velkit::check_url_result_iface**, const char*, const char*, std::uint64_t,
                              addrinfo*) override {
    return cloud::velkit::rc::deprecated;
  }

  // Never waits and adds no "check_url" entry to calls. An answer not marked cached returns
  // rc::not_cached without a result.
  int check_url_cached(const char* url, cloud::velkit::check_url_result_iface** result) override {
    if (url == nullptr || result == nullptr) return cloud::velkit::rc::invalid_parameter_error;
    url_answer_t answer;
    {
      auto& s = state();
      std::lock_guard lock(s.mutex);
      const auto found = s.script.urls.find(url);
      answer = found != s.script.urls.end() ? found->second : s.script.other_url;
      if (s.record_checks) s.record.cached_url_checks.emplace_back(url);
    }
    if (!answer.cached) return cloud::velkit::rc::not_cached;
    *result = new url_result_t(answer.verdict);
    return cloud::velkit::rc::success;
  }

  int check_detect_cached(const char* hash, cloud::velkit::check_detect_result_iface** result) override {
    if (hash == nullptr || result == nullptr) return cloud::velkit::rc::invalid_parameter_error;
    detect_answer_t answer;
    {
      auto& s = state();
      std::lock_guard lock(s.mutex);
      const auto found = s.script.hashes.find(hash);
      answer = found != s.script.hashes.end() ? found->second : s.script.other_hash;
      if (s.record_checks) s.record.cached_hash_checks.emplace_back(hash);
    }
    if (!answer.cached) return cloud::velkit::rc::not_cached;
    *result = new detect_result_t(answer.verdict, answer.name);
    return cloud::velkit::rc::success;
  }

 private:
  // Records the call only after the wait, so a check still held shows in entered but not yet in
  // url_checks.
  static int answer_url(url_call_t&& call, cloud::velkit::check_url_result_iface** result) {
    wait_while_held(call.url.c_str());
    url_answer_t answer;
    {
      auto& s = state();
      std::lock_guard lock(s.mutex);
      const auto found = s.script.urls.find(call.url);
      answer = found != s.script.urls.end() ? found->second : s.script.other_url;
      if (s.record_checks) {
        s.record.calls.emplace_back("check_url");
        s.record.url_checks.push_back(std::move(call));
      }
    }
    if (answer.result) *result = new url_result_t(answer.verdict);
    return answer.rc;
  }
};

}  // namespace

// Clears the script, record, holds, passes and handler, then wakes waiters so held calls recheck.
// The stop count, waiting count, connect flags and last error are left as they are.
void reset() {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.script = {};
    s.record = {};
    s.hold = false;
    s.passes = 0;
    s.handler = nullptr;
    s.hold_connect = false;
    s.hold_connect_entry = false;
  }
  s.released.notify_all();
}

void set_script(const script_t& script) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.script = script;
}

record_t record() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.record;
}

std::size_t payloads_sent() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.record.payloads.size();
}

// Gives the sizes and live counts without copying the record's vectors.
tally_t tally() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  const record_t& r = s.record;
  return {r.calls.size(),
          r.cached_url_checks.size(),
          r.cached_hash_checks.size(),
          r.url_checks.size(),
          r.hash_checks.size(),
          r.payloads.size(),
          r.entered.size(),
          r.clients_alive,
          r.settings_alive,
          r.results_alive};
}

bool emit_log(const char* text, qvlog::level level) {
  auto& s = state();
  // on_log runs while the mutex is held, so a handler that calls back into this fake blocks.
  std::lock_guard lock(s.mutex);  // one line at a time, as the library's appender mutex does
  if (s.handler == nullptr) return false;
  s.handler->on_log(text, level);
  return true;
}

void hold_checks(bool hold) {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.hold = hold;
    // Resetting passes on every change keeps passes granted under an earlier hold from carrying
    // over.
    s.passes = 0;
  }
  s.released.notify_all();
}

void let_checks_through(int count) {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    // Adds to any passes not yet used; they are spent only while checks are held.
    s.passes += count;
  }
  s.released.notify_all();
}

void hold_connect(bool hold) {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.hold_connect = hold;
  }
  s.released.notify_all();
}

bool connect_waiting() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.connect_waiting;
}

void hold_connect_entry(bool hold) {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.hold_connect_entry = hold;
  }
  s.released.notify_all();
}

bool connect_at_entry() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.connect_at_entry;
}

int checks_waiting() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.waiting;
}

}  // namespace fake_velinor

extern "C" {

// Its arguments are ignored. create_null_without_error takes precedence and leaves the last error
// unchanged. A success also leaves the last error as it was.
cloud::velkit::velinor_iface* CreateVelinor(const char*, const char*, client_platforms::Platforms, bool) {
  auto& s = fake_velinor::state();
  {
    std::lock_guard lock(s.mutex);
    if (s.script.create_null_without_error) return nullptr;
    if (s.script.create_error != 0) {
      s.last_error = s.script.create_error;
      s.last_description = s.script.create_description;
      return nullptr;
    }
  }
  return new fake_velinor::client_t;
}

int GetLastVELKITError() {
  auto& s = fake_velinor::state();
  std::lock_guard lock(s.mutex);
  return s.last_error;
}

const char* GetLastVELKITDescription() {
  auto& s = fake_velinor::state();
  std::lock_guard lock(s.mutex);
  // The pointer refers to the stored string, and stays valid until a later failing CreateVelinor
  // replaces it.
  return s.last_description.c_str();
}
}
