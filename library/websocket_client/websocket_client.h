// Keeps the WebSocket channel to one service endpoint alive: one TLS context for its life,
// one session per connection attempt, a repeating "ws keep_alive" task that pings and
// reconnects when a ping stays unanswered, the WebSocket settings (channel on or off, ping
// period), and the events it does not handle itself handed to its owner's callback.
//
// Made only by create(), owned by std::shared_ptr. Its network work and keep-alive run on its
// own pool of two threads. It is never destroyed on one of those threads: when the last owner
// lets go there (a keep-alive tick, a settings push, the owner's callback), the destruction
// runs on a thread of its own, which joins the pool once the current task has returned.
// `mutex_` guards `session_` and `keep_alive_task_`; the lines written under it reach the log
// handler once it is released. `state_` is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "qvlog/sink.h"
#include "task-pool/task-pool.h"
#include "websocket_client/name-lookup.h"
#include "websocket_client/ssl_context.h"
#include "websocket_client/websocket_event.h"
#include "websocket_client/websocket_session.h"

namespace cloud::velkit {

class settings;

class websocket_client : public std::enable_shared_from_this<websocket_client> {
  struct key {
    explicit key() = default;
  };

 public:
  enum ws_state : int { connected = 0, waiting_pong = 1, dead = 2, disabled = 3, not_inited = 4 };

  // Set once the client is completely destroyed (its pool joined).
  class destruction_notice {
   public:
    void wait();
    void set();

   private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
  };

  // Builds the client (its pool and TLS context); connects nothing. Throws
  // std::invalid_argument for a missing hub or SSL table, boost::system::system_error for bad
  // TLS material.
  static std::shared_ptr<websocket_client> create(const qvlog::sublogger& logger, std::shared_ptr<settings> settings,
                                                  const std::string& url, websocket_event_callback&& callback);

  websocket_client(key, const qvlog::sublogger& logger, std::shared_ptr<settings> settings, const std::string& url,
                   websocket_event_callback&& callback);
  ~websocket_client();
  websocket_client(const websocket_client&) = delete;
  websocket_client& operator=(const websocket_client&) = delete;

  // Once per client: subscribes to the WebSocket settings and applies them (connects when the
  // channel is on). An endpoint URL without a valid port throws boost::bad_lexical_cast.
  void run();
  void apply_settings();

  // The operations below are the client's own (its session, keep-alive and subscription);
  // connect, close_session, ping and post_keep_alive expect `mutex_` held.
  void connect();
  void close_session();
  connection_info parse_connection_info(const std::string& url) const;
  std::string make_target() const;
  void post_keep_alive();
  void keep_alive();
  void ping();
  void write(const websocket_event& event);
  void on_data(const std::string& text);
  void on_error(bool fatal, const std::string& text);

  std::weak_ptr<websocket_client> weak_from_this() { return shared_from_this(); }

  int state() const { return state_.load(); }
  // Whether the calling thread is one of the client's own pool threads.
  bool runs_on_own_pool() { return pool_.context().get_executor().running_in_this_thread(); }
  const std::shared_ptr<destruction_notice>& notice() const { return exit_.notice; }

 private:
  struct deleter {
    void operator()(websocket_client* client) const;
  };

  // First, so that it is set last.
  struct notice_on_exit {
    std::shared_ptr<destruction_notice> notice = std::make_shared<destruction_notice>();
    ~notice_on_exit() { notice->set(); }
  } exit_;
  // A copy: a destruction handed to a thread of its own may end after the owner's logger.
  const qvlog::sublogger logger_;
  const std::string url_;
  std::shared_ptr<settings> settings_;
  std::once_flag run_flag_;
  std::mutex mutex_;
  std::shared_ptr<websocket_session> session_;
  task_pool pool_;
  // The process's one: its bound on look-up threads counts every client's channels.
  const std::shared_ptr<name_lookup> lookups_ = name_lookup::process_wide();
  ssl_context_wrapper ssl_context_;
  websocket_event_callback callback_;
  std::shared_ptr<timer_task> keep_alive_task_;
  std::atomic<int> state_{not_inited};
};

}  // namespace cloud::velkit
