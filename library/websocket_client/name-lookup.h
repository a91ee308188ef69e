// Name look-ups of the WebSocket channel that nobody waits for. A look-up that the name
// service does not answer cannot be interrupted: Asio's own resolver runs it on a thread of
// the pool's io_context and joins that thread when the pool goes, so a stop, a release or a
// replaced session would wait for as long as the look-up takes. Here the look-ups run on
// detached threads of their own, which hold nothing of the client that asked: the client and
// its sessions go at once, and a late answer finds only its cancelled request.
//
// At most `max_threads` threads per name_lookup at a time, so that a name service that never
// answers holds a bounded number of them; a look-up asked for while they all wait waits for
// one of them, and one cancelled while it waits takes no room. A thread ends once no look-up
// waits. The channels of every client share one name_lookup (process_wide()), so that the
// bound holds for the whole process, however many logins, TLS setters and clients ask.
// Thread-safe.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace cloud::velkit {

class name_lookup : public std::enable_shared_from_this<name_lookup> {
  struct key {
    explicit key() = default;
  };

 public:
  using results_type = boost::asio::ip::tcp::resolver::results_type;
  // Called on the look-up's thread, or on the caller's when no thread could be started.
  using handler = std::function<void(const boost::system::error_code&, const results_type&)>;

  // One look-up asked for.
  class request {
   public:
    request(std::string host, std::string service, handler done)
        : host_(std::move(host)), service_(std::move(service)), done_(std::move(done)) {}
    // From now on the handler is never called, and once cancel() returns it is not running
    // either (unless cancel() is called from the handler itself); the handler is freed here.
    void cancel();
    void complete(const boost::system::error_code& ec, const results_type& results);
    bool cancelled();

   private:
    friend class name_lookup;
    const std::string host_;
    const std::string service_;
    // Recursive: a handler may drop the last owner of what cancels it.
    std::recursive_mutex mutex_;
    handler done_;  // guarded by mutex_; empty once cancelled or completed
  };

  static constexpr unsigned max_threads = 4;

  // One of its own (tests); the channels use process_wide().
  static std::shared_ptr<name_lookup> create() { return std::make_shared<name_lookup>(key{}); }
  // The one that the channels of every client in the process share; never destroyed, so that
  // it serves during exit and its threads may outlive every client.
  static const std::shared_ptr<name_lookup>& process_wide();
  explicit name_lookup(key) {}

  // Looks `host` up for `service` (a port number), at once or once a thread is free.
  std::shared_ptr<request> resolve(std::string host, std::string service, handler done);

 private:
  // The body of the look-up thread: it owns this object while it runs.
  void run();

  std::mutex mutex_;
  std::deque<std::shared_ptr<request>> waiting_;  // guarded by mutex_
  unsigned threads_ = 0;                          // look-up threads running; guarded by mutex_
};

}  // namespace cloud::velkit
