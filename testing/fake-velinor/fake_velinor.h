// A stand-in for libvelinor in the daemon's unit tests: a shared object that exports the
// three C functions the daemon imports (CreateVelinor, GetLastVELKITError,
// GetLastVELKITDescription) and hands out a client whose answers follow a script: verdicts
// per URL and per hash (which the cache-only checks also answer, or not), result codes per
// operation, a failing creation, a connect that waits (until released or stopped, as the
// library's connect ends at its stop; or at its start, where a stop goes unnoticed). It records every call it receives
// (with FAKE_VELINOR_NO_RECORD in the environment, no check), and holds until stop() the checks whose URL or hash
// starts with FAKE_VELINOR_HOLD_PREFIX, when that is set (for a whole daemon under test). Every function here is
// thread-safe; the client's checks may run on many threads at once, as the real library's do.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velinor/log_level.h"
#include "velinor/platforms.h"

#define FAKE_VELINOR_API __attribute__((visibility("default")))

namespace fake_velinor {

struct url_answer_t {
  int rc = 0;
  std::uint64_t verdict = 0;
  bool result = true;   // false: rc with no result object
  bool cached = false;  // the cache-only check answers the verdict too (at once, never held)
};

struct detect_answer_t {
  int rc = 0;
  std::int64_t verdict = 0;
  std::string name;
  bool result = true;
  bool cached = false;
};

struct script_t {
  int create_error = 0;  // non-zero: CreateVelinor fails with this code and text
  std::string create_description;
  bool create_null_without_error = false;  // null with the last error left alone
  bool settings_null = false;              // settings() answers null
  int set_log_handler_rc = 0;
  int set_log_level_rc = 0;
  int set_credentials_rc = 0;
  int connect_rc = 0;
  std::vector<std::pair<std::string, qvlog::level>> connect_log;  // lines connect writes, on its thread
  int check_tls_material_rc = 0;
  std::vector<std::pair<std::string, qvlog::level>> check_tls_material_log;  // likewise
  int send_fb_payload_rc = 0;
  std::map<std::string, url_answer_t> urls;  // by URL text
  url_answer_t other_url;                    // every other URL
  std::map<std::string, detect_answer_t> hashes;
  detect_answer_t other_hash;
};

// One addrinfo entry as the library received it.
struct address_entry_t {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  int flags = 0;
  unsigned addrlen = 0;
  bool canonname = false;
  int sa_family = 0;
  unsigned port = 0;
  std::uint32_t flowinfo = 0;
  std::uint32_t scope_id = 0;
  std::string address;  // numeric text
};

struct url_call_t {
  std::string url;
  bool with_addresses = false;
  bool resolve = false;
  std::vector<address_entry_t> addresses;
};

struct credentials_call_t {
  std::string client_id;
  std::string system_info;
  client_platforms::Platforms platform = client_platforms::pt_windows;
  bool beta = false;
};

struct record_t {
  std::vector<std::string> calls;  // operation names in call order
  // The cache-only checks' texts, hits and misses (kept apart from calls: a test that looks
  // at what reached the full checks reads calls).
  std::vector<std::string> cached_url_checks;
  std::vector<std::string> cached_hash_checks;
  std::vector<credentials_call_t> credentials;
  std::vector<qvlog::level> log_levels;
  std::vector<url_call_t> url_checks;
  std::vector<std::string> hash_checks;
  std::vector<std::pair<std::string, std::string>> payloads;  // name, bytes
  // The URLs, hashes and payload names of the full checks and sends in the order in which
  // they entered the library, held or not (the lists above are written once they go on).
  std::vector<std::string> entered;
  // The size of `entered` when connect last returned (-1: it never did).
  long entered_at_connected = -1;
  int clients_alive = 0;
  int settings_alive = 0;
  int results_alive = 0;
  bool handler_installed = false;
  std::thread::id release_thread;  // where the client was released
};

// Forgets the script, the record, the held checks and the installed handler; the last error
// keeps its value, as a loaded library's does.
FAKE_VELINOR_API void reset();
FAKE_VELINOR_API void set_script(const script_t& script);
FAKE_VELINOR_API record_t record();
// How many payload sends went on (record().payloads.size(), without copying the payloads:
// a test that polls it while large payloads go on does not hold them up).
FAKE_VELINOR_API std::size_t payloads_sent();
// The sizes of the record's lists and its counts, without copying the lists: what a test polls
// on every turn of its event loop while thousands of checks go by (a copy of the record there
// grows with every check, and is made under the lock that every check takes).
struct tally_t {
  std::size_t calls = 0;
  std::size_t cached_url_checks = 0;
  std::size_t cached_hash_checks = 0;
  std::size_t url_checks = 0;
  std::size_t hash_checks = 0;
  std::size_t payloads = 0;
  std::size_t entered = 0;
  int clients_alive = 0;
  int settings_alive = 0;
  int results_alive = 0;
};
FAKE_VELINOR_API tally_t tally();
// Calls the installed log handler, if any, as the library does on its own threads.
FAKE_VELINOR_API bool emit_log(const char* text, qvlog::level level);
// While held, every check and every payload send waits inside the library until released.
FAKE_VELINOR_API void hold_checks(bool hold);
// While held, lets that many of the checks and sends that wait (or come next) go on.
FAKE_VELINOR_API void let_checks_through(int count);
FAKE_VELINOR_API int checks_waiting();
// While held, connect waits inside the library until released or until stop() is called.
FAKE_VELINOR_API void hold_connect(bool hold);
FAKE_VELINOR_API bool connect_waiting();
// While held, connect waits at its start, before it takes note of the stops made so far (as
// the library's connect takes its stop epoch): a stop made meanwhile does not end the wait
// that follows (hold_connect), only a later one does.
FAKE_VELINOR_API void hold_connect_entry(bool hold);
FAKE_VELINOR_API bool connect_at_entry();

}  // namespace fake_velinor
