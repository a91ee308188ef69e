// Carries the REST client's transfers to the network: `async_send` makes a transfer's easy
// handle on the calling thread and queues it (at most 1024 wait); one worker thread of its
// own drives a libcurl multi handle with up to 32 transfers at once, multiplexed over
// HTTP/2, and answers each through its request's promise (a transfer its connection lost
// before any answer is sent again, within its time-out and a bound). A sender may instead drive the
// multi handle itself while no other thread does (`send_to_drive`, `drive_until`): a lone
// sender then sends and receives on its own thread, as a command-line client does, and
// wakes no other thread; the lines written while it drives go to the log's own thread, as
// the worker's do (qvlog::work_for_others), not into its call's unit of work. `drive_mutex_`
// is held by whichever thread drives the multi handle.
// The TLS material is fixed for the requester's life. Destruction is the transport's stop and
// waits for no peer: the transfers that have finished are answered, every other one,
// registered or queued, ends at once with transfer_stopped_error, and the worker (and a
// sender's drive) ends within a turn of the loop. `async_send` may be called from any thread.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "common/urls.h"
#include "common/utils.h"
#include "metrics/rest-metric.h"
#include "qvlog/level.h"
#include "qvlog/log.h"
#include "qvlog/work_unit.h"
#include "rest-client/libcurl-wrapper/easy-handle.h"
#include "rest-client/libcurl-wrapper/multi-handle.h"
#include "rest-client/libcurl-wrapper/work-queue.h"
#include "rest-client/ssl_context.h"
#include "settings_generated.h"

namespace cloud::velkit::http {

template <typename EasyHandleFactory, typename MultiHandle>
class requester {
 public:
  using session_type = typename MultiHandle::session_type;
  using easy_handle_factory_type = EasyHandleFactory;
  using multi_handle_type = MultiHandle;

  static constexpr unsigned int queue_limit = 1024;
  static constexpr std::size_t max_transfers = 32;

  // Starts the worker. Throws std::invalid_argument "requester.easy_handle_factory pointer is
  // null" / "requester.multi_handle pointer is null", std::runtime_error
  // "easy_handle_impl_ptr_ is null" for a multi handle without its libcurl handle, the
  // ssl_error of the TLS material and the rest_error of the multiplexing option.
  requester(const qvlog::sublogger& logger, const cloud::settings::SSLT& ssl,
            std::unique_ptr<EasyHandleFactory>&& factory, std::unique_ptr<MultiHandle>&& multi,
            std::shared_ptr<rest_metric> metric)
      : logger_(logger),
        metric_(std::move(metric)),
        easy_handle_factory_(std::move(factory)),
        multi_handle_(std::move(multi)),
        ssl_context_(logger, ssl) {
    utils::check_null(easy_handle_factory_, "requester.easy_handle_factory");
    utils::check_null(multi_handle_, "requester.multi_handle");
    multi_handle_->set_multiplex();
    queue_.set_limit(queue_limit);
    // A write on a connection the peer has closed fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, &requester::sigpipe_handle);
    running_.store(true);
    worker_ = std::thread([this] { main_loop(); });
  }

  requester(const requester&) = delete;
  requester& operator=(const requester&) = delete;

  // Must not run on the worker (it joins it): whoever may drop the last reference to a
  // requester's owner there hands that release to another thread.
  ~requester() {
    running_.store(false);
    queue_.stop();
    if (worker_.joinable()) worker_.join();
    // A sender still driving ends its drive at its next turn; what it leaves is ended here.
    // A worker ended by an error leaves everything to the multi handle's destruction, which
    // answers it with a broken promise.
    std::unique_lock drive(drive_mutex_);
    if (failed_.load()) return;
    end_all();
  }

  // Makes the transfer's easy handle here and queues it, waiting at most the request's
  // time-out for room. The answer comes through the future of the request's promise; a
  // stopped requester answers the request with transfer_stopped_error. Throws the factory's
  // exceptions and std::runtime_error "queue at limit after timeout".
  void async_send(libcurl_request&& request) {
    auto handle = easy_handle_factory_->create(logger_, request, ssl_context_);
    QVLOG(logger_, qvlog::levels::dbg) << "starting session by path " << request.path << " to "
                                       << urls::redact_password(request.url);
    const auto wait = std::chrono::milliseconds(std::max<std::int64_t>(request.timeout, 0));
    session_type s{std::move(request), std::move(handle), std::chrono::steady_clock::now()};
    if (!queue_.push(std::move(s), wait)) stopped(s);
  }

  // The right to drive the multi handle on the sending thread, from send_to_drive until the
  // ticket is released or destroyed; an empty ticket gives nothing to drive. While a ticket
  // holds the right the requester is not destroyed: its destruction waits for it.
  class drive_ticket {
   public:
    drive_ticket() = default;
    drive_ticket(drive_ticket&& other) noexcept = default;
    drive_ticket& operator=(drive_ticket&& other) noexcept {
      release();
      owner_ = other.owner_;
      lock_ = std::move(other.lock_);
      return *this;
    }
    ~drive_ticket() { release(); }

    explicit operator bool() const { return static_cast<bool>(lock_); }

    // Drives every registered and queued transfer on the calling thread until `done()` or
    // `deadline`, then releases the right. A failure of the multi handle ends the drive
    // early; the worker, which takes over, meets it again and reports it.
    template <typename Done>
    void drive_until(const Done& done, std::chrono::steady_clock::time_point deadline) {
      if (!lock_) return;
      try {
        // The lines written meanwhile are the transfers' (every caller's): they go to the
        // log's own thread, not into the driving caller's unit of work.
        const qvlog::work_for_others for_all;
        // A stop of the requester ends the drive at once; the stop answers what is left.
        while (!done() && std::chrono::steady_clock::now() < deadline &&
               owner_->running_.load(std::memory_order_relaxed))
          owner_->drive_once();
        owner_->multi_handle_->release_finished();
      } catch (...) {
      }
      release();
    }

    // Gives the right back; what is still registered or queued goes to the worker.
    void release() noexcept {
      if (!lock_) return;
      bool left_over = true;
      try {
        left_over = owner_->multi_handle_->size() != 0 || owner_->queue_.size() != 0;
      } catch (...) {
      }
      // Wakes the worker, which may sleep in the queue for up to a second, to take over; it
      // starts once the right is given back. A full queue has woken it already. Nothing of
      // the requester is touched after the unlock: its destruction may be waiting for it.
      if (left_over) {
        try {
          owner_->queue_.push(session_type{}, std::chrono::milliseconds(0));
        } catch (...) {
        }
      }
      lock_.unlock();
    }

   private:
    friend class requester;
    drive_ticket(requester* owner, std::unique_lock<std::mutex>&& lock) : owner_(owner), lock_(std::move(lock)) {}

    requester* owner_ = nullptr;
    std::unique_lock<std::mutex> lock_;
  };

  // As async_send, but when no other thread drives the multi handle right now the transfer
  // is registered at once and the returned ticket lets the caller drive it itself;
  // otherwise the transfer is queued and the ticket is empty.
  drive_ticket send_to_drive(libcurl_request&& request) {
    std::unique_lock drive(drive_mutex_, std::try_to_lock);
    if (!drive || !running_.load()) {
      if (drive) drive.unlock();
      async_send(std::move(request));
      return drive_ticket();
    }
    drive_ticket ticket(this, std::move(drive));
    auto handle = easy_handle_factory_->create(logger_, request, ssl_context_);
    QVLOG(logger_, qvlog::levels::dbg) << "starting session by path " << request.path << " to "
                                       << urls::redact_password(request.url);
    const qvlog::work_for_others for_all;  // add() drives every registered transfer once
    add(session_type{std::move(request), std::move(handle), std::chrono::steady_clock::now()});
    return ticket;
  }

  static void sigpipe_handle(int) {}

  // Sessions waiting in the queue (not yet taken by the worker).
  std::size_t queued() const { return queue_.size(); }

 private:
  void main_loop() {
    pthread_setname_np(pthread_self(), "rest-requester");
    try {
      while (running_.load()) {
        session_type s;
        const bool taken = queue_.pop(s, std::chrono::seconds(1));
        std::unique_lock drive(drive_mutex_, std::try_to_lock);
        if (!drive) {
          // A sender drives the transfers: the transfer goes back for it to take in, rather
          // than wait here for the end of its drive, and the worker waits for that end.
          if (taken && s.handle && !queue_.push_front(std::move(s))) stopped(s);
          drive.lock();
        } else if (taken && running_.load()) {
          add(std::move(s));
        } else if (taken && s.handle) {
          stopped(s);  // taken as the requester stopped
        }
        // After a stop the registered transfers, resends among them, are ended undriven.
        if (!running_.load()) break;
        multi_handle_->perform();
        multi_handle_->release_finished();
        finish_registered();
      }
      std::unique_lock drive(drive_mutex_);
      end_all();
    } catch (const std::exception& e) {
      failed_.store(true);
      const std::string text = std::string("error in main loop: ") + e.what();
      QVLOG(logger_, qvlog::levels::err) << text;
      metric_->inc_generic_error(text);
    } catch (...) {
      failed_.store(true);
      QVLOG(logger_, qvlog::levels::err) << "unknown error in main loop";
      metric_->inc_generic_error("unknown error in main loop");
    }
  }

  // Drives the registered transfers, taking queued ones in as room allows, until none is
  // left or the requester stops; a completion pass may register a transfer again to resend
  // it. With drive_mutex_ held.
  void finish_registered() {
    do {
      while (multi_handle_->size() != 0 && running_.load(std::memory_order_relaxed))
        drive_once();
      multi_handle_->clean_up(false);
    } while (multi_handle_->size() != 0 && running_.load(std::memory_order_relaxed));
  }

  // The stop: transfers that have finished are answered as usual; every other one,
  // registered or queued, ends now with transfer_stopped_error, however long its time-out
  // would still run. With drive_mutex_ held, once the queue is stopped.
  void end_all() noexcept {
    try {
      multi_handle_->clean_up(false);
    } catch (...) {
      // What is left is ended below all the same.
    }
    const auto failure = std::make_exception_ptr(transfer_stopped_error());
    multi_handle_->fail_all(failure);
    for (auto& s : queue_.take_all()) {
      if (s.handle) stopped(s, failure);
    }
  }

  // A transfer the stopped queue did not take, or that the stop ends.
  static void stopped(session_type& s,
                      const std::exception_ptr& failure = std::make_exception_ptr(transfer_stopped_error())) noexcept {
    try {
      s.request.promise.set_exception(failure);
    } catch (...) {
    }
  }

  // One turn of the transfers: queued ones taken in as room allows, a wait of at most 1 ms
  // for activity on them, then libcurl's work and the completions. With drive_mutex_ held.
  void drive_once() {
    while (multi_handle_->size() < max_transfers) {
      session_type next;
      if (!queue_.try_pop(next)) break;
      add(std::move(next));
      multi_handle_->release_finished();
    }
    multi_handle_->wait(1);
    multi_handle_->perform();
    multi_handle_->clean_up(false);
  }

  // A transfer that cannot be registered is answered with the failure; the loop goes on. An
  // empty session only wakes the worker.
  void add(session_type&& s) {
    if (!s.handle) return;
    try {
      multi_handle_->add(std::move(s));
    } catch (...) {
      s.request.promise.set_exception(std::current_exception());
    }
  }

  const qvlog::sublogger& logger_;
  std::shared_ptr<rest_metric> metric_;
  std::unique_ptr<EasyHandleFactory> easy_handle_factory_;
  std::unique_ptr<MultiHandle> multi_handle_;
  ssl_context ssl_context_;
  work_queue<session_type> queue_;
  std::mutex drive_mutex_;  // held by the thread driving multi_handle_
  std::atomic<bool> running_{false};
  std::atomic<bool> failed_{false};  // the worker ended by an error
  std::thread worker_;
};

using libcurl_requester =
    requester<easy_handle_factory<easy_handle<libcurl_easy_handle_traits>>, multi_handle<libcurl_multi_handle_traits>>;

}  // namespace cloud::velkit::http
