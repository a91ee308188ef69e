// The cloud bridge: the daemon's only user of libvelinor. It creates and configures the
// library, connects it on one of its pool threads (the event loop never waits for the
// service), answers the local clients' URL and file checks whose verdicts the library's
// cache holds at once on the event loop (a look-up that never waits for the service), runs
// every other check on a pool of its own threads and turns each verdict into the suite's
// answer, forwards detection notifications to the service as "threat_detect" payloads, and
// applies changed configurations. On the pool, the checks of each asker (a client
// connection) take turns with other askers' checks, so that one client's backlog never holds
// another client's check back behind it; the checks of an asker that has left are dropped
// before they reach the library, their storage given back when it leaves. Detection sends,
// which wait for the service, wait in a bounded queue of their own and take a fixed share of
// the pool's threads: while they wait, a thread that comes free takes one ahead of the
// checks' turns until the share runs, and never more.
//
// Every operation is called on the event loop thread. Answer callbacks run on the event loop,
// never on a pool thread and never inside check_url or check_file themselves. A check whose
// bridge has gone ends without an answer. The bridge lives in a std::shared_ptr (make it with
// std::make_shared); its teardown never runs on one of its pool threads.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "nimbusd_client_ipc.pb.h"
#include "nimbusd_config.pb.h"
#include "se_appinfo.pb.h"
#include "velinor/platforms.h"

namespace clsdk {

// The credentials the bridge sets from a configuration.
struct credentials_t {
  std::string client_id;    // lower-case hexadecimal SHA-1 of system_hash
  std::string system_info;  // "l.Ubuntu.x86_64.<release>" and the like
  client_platforms::Platforms platform = client_platforms::pt_unknown_unix;
};

// Credentials of a configuration on this host. Throws boost::system::system_error on a
// digest or uname failure.
credentials_t make_credentials(const qv::NimbusDConfig& config);

// The name of a platform ("pt_linux", ...), "unknown" for any other number.
const char* platform_name(client_platforms::Platforms platform) noexcept;

// The size of the check pool for a number of physical cores: 2 to 16.
unsigned pool_size(unsigned physical_cores) noexcept;

// The threads of a pool of that size that detection sends may take at once: a quarter, one
// at least.
unsigned send_share(unsigned pool_threads) noexcept;

class client_t : public std::enable_shared_from_this<client_t> {
 public:
  using url_answer_t = std::function<void(const cl::UrlResult&)>;
  using file_answer_t = std::function<void(const cl::FileResult&)>;
  // Who asked a check: a flag that the asker sets (on the event loop) once it has left, read
  // by the pool's threads. The checks of one asker take turns on the pool with other askers'
  // checks (checks without an asker share a turn of their own); those of an asker that has
  // left and have not started are dropped without an answer, never reaching the library, and
  // their answer callbacks are destroyed on the event loop.
  using asker_t = std::shared_ptr<const std::atomic<bool>>;
  // The end of the first connection attempt, on the event loop: null, or the failure that
  // leaves no attempt possible.
  using connected_t = std::function<void(std::exception_ptr failure)>;

  // Detection sends waiting for a pool thread: beyond either bound a detection is dropped,
  // counted and logged. A send weighs its notification as it goes to the service (the
  // payload, which holds the path and the name) and the short texts of its log lines. A
  // send larger than the byte bound alone is taken when none waits.
  static constexpr std::size_t max_queued_sends = 1024;
  static constexpr std::size_t max_queued_send_bytes = 16 * 1024 * 1024;

  // Creates and configures the library. Throws boost::system::system_error in the
  // "cloud::velkit::rc" category for a failing library call (its text: the library's
  // last-error description, then the code's message), and system errors for a digest or
  // uname failure. The TLS material is judged here, as the connection attempt would judge
  // it (from what the library read at its creation; nothing waits for the service): material
  // that does not load is thrown as the attempt's failure would be (see connect). Nothing
  // runs on the pool before connect.
  client_t(boost::asio::io_context& loop, const qv::NimbusDConfig& config);
  ~client_t();
  client_t(const client_t&) = delete;
  client_t& operator=(const client_t&) = delete;

  // Connects the library on a pool thread: its first connection attempt (login, settings,
  // channel) runs there while the event loop goes on; checks and sends queued meanwhile run
  // once it is over. `connected` then gets, on the event loop, null, or for a non-zero code
  // (no endpoint; TLS material was judged at creation) a boost::system::system_error in the
  // "cloud::velkit::rc" category whose text is "failed to connect velinor!", the code's
  // message and the reason from the library's last error line during the call, when it
  // wrote one. stop_checks (and the teardown) end the attempt at once, and `connected` is
  // not called then, nor when the bridge has gone. Called once.
  void connect(connected_t connected);

  // Sets the credentials and the library's log level again; failures are thrown as above.
  void update(const qv::NimbusDConfig& config);

  // Queues a URL check: its answer from the library's cache, or the check on the pool in the
  // asker's turn. An address that is no numeric IPv4 or IPv6 address throws
  // boost::system::system_error and nothing is queued. A client's text that holds a NUL byte
  // (the URL, an address; for the other operations every text of the request) is never
  // checked as the text before the NUL, which is all the library would read of it: it throws
  // boost::system::system_error with EC_INVALID_ARGUMENT, whose text names the operation and
  // the field, where the NUL stands and the text as the log lines show a client's text
  // (escaped), and nothing reaches the library.
  void check_url(const cl::Url& url, url_answer_t answer, asker_t asker = {});
  // Queues a file check, as a URL check; a NUL byte in its SHA-1, path or source URL throws.
  void check_file(const cl::File& file, file_answer_t answer, asker_t asker = {});
  // Drops the checks of an asker that has left and have not started, at once, whatever the
  // pool is doing: they never reach the library, and their answer callbacks are destroyed on
  // the event loop. Called by the asker when it leaves (it has set its flag).
  void drop_checks(const asker_t& asker);
  // Encodes the detection as a "threat_detect" payload and queues its send on the check pool
  // in a lane of its own (the event loop never waits for the service; the send goes on after
  // its client has left): while sends wait, a thread that comes free takes one ahead of the
  // checks' turns as long as fewer than a fixed share of the pool's threads (send_share) send,
  // and never more send at once; the queue is bounded. A detection the full queue cannot
  // take is dropped: the first one of a run of drops is logged as a Warning, the others at
  // Debug, and the run's count as a Warning once the queue takes a send again (or the checks
  // stop). The lines show the client's path and name as shown_text cuts them. Library
  // failures are logged, never thrown; a NUL byte in the path, SHA-1, source URL or name
  // throws as in check_url, and nothing is sent. The sends still queued when the checks stop
  // are dropped, their count and bytes logged in one Warning.
  void on_detect(const cl::Detect& detect);
  // Takes the scan engine's base stamp when the information carries a new one.
  void use_appinfo(const qv::SEAppInfo& info);

  // The base stamp that detection events carry: 0 until the first application information.
  std::uint64_t base_stamp() const noexcept;
  // Detections dropped because the send queue was full, since creation.
  std::uint64_t dropped_sends() const noexcept;
  // For tests: checks and sends queued that have not started.
  std::size_t queued_jobs() const;

  // Stops the check pool and the library's transport, then waits for the checks that are
  // running and for the connection attempt, which the transport's stop ends without waiting
  // for the service; checks still queued and checks asked afterwards (cached ones too) end
  // without an answer, and detection sends still queued are dropped, counted in one Warning
  // ("on_detect: N detections dropped at the stop, still waiting for the service (B bytes)",
  // the bytes as the send queue's bound counts them). The owner calls it on the event loop's
  // thread before the event loop goes away, so that no pool thread is still handing an answer
  // to the loop while it is destroyed. Never call it on a pool thread.
  void stop_checks();

 private:
  // Queues the answer built from the library's cache and returns true; false (the answer
  // callback left alone) when the cache holds no verdict or the checks have stopped.
  bool answer_from_cache(const cl::Url& url, url_answer_t& answer);
  bool answer_from_cache(const cl::File& file, file_answer_t& answer);

  struct impl_t;
  std::unique_ptr<impl_t> impl_;
};

}  // namespace clsdk
