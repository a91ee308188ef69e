// The stage between the connector and the REST client: every query of the library passes
// here. After the running and token checks the calling thread hands the query's transfer to
// the REST client's requester itself and drives it or is woken by its end (no task between
// them); the checks are tracked by the adaptive time-out and waited for at most its time-out
// (not at all while the connection counts as slow), every other query at most the HTTP
// time-out. A reply that comes after the wait gave up is counted on the thread that brings
// it, and a check's reaches the caller's callback through a delayed-response task on the
// REST connector's pool. Failures are exceptions, counted in the "connection" metric. Owned
// by a std::shared_ptr; every operation may be called from any thread. The connector writes
// the public state below. A query on its way never holds the REST connector (only what
// finishing its outcome needs): the last reference to the REST connector, and with it to the
// REST client and its requester, never drops on the requester's worker, which the
// requester's destruction joins. The logger must outlive the REST client's requester.
#pragma once

#include <atomic>
#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "common/durations.h"
#include "common/exceptions.h"
#include "common/utils.h"
#include "metrics/connection-metric.h"
#include "metrics/rest-metric.h"
#include "qvlog/log.h"
#include "rest-client/libcurl-wrapper/easy-handle.h"
#include "rest-client/query/query.h"
#include "settings/settings.h"
#include "task-pool/async-task-iface.h"
#include "task-pool/task-pool.h"

namespace cloud::velkit {

// Lifetime and expiry of the current bearer token. A new watcher counts as expired: its
// expiry is the steady clock's epoch until the first login. Thread-safe (shared mutex).
class token_lifetime_watcher {
 public:
  using clock = std::chrono::steady_clock;

  // After a login: the granted lifetime and the moment the token stops being used.
  void set(std::chrono::nanoseconds lifetime, clock::time_point expires_at) {
    boost::unique_lock<boost::shared_mutex> lock(mutex_);
    lifetime_ = lifetime;
    expires_at_ = expires_at;
  }
  // A granted lifetime, before it is accepted: the expiry stays as it was.
  void set_lifetime(std::chrono::nanoseconds lifetime) {
    boost::unique_lock<boost::shared_mutex> lock(mutex_);
    lifetime_ = lifetime;
  }
  // After a 401: every further query that needs the token is refused until the next login.
  void expire() {
    boost::unique_lock<boost::shared_mutex> lock(mutex_);
    expires_at_ = clock::time_point();
  }
  // An expiry equal to `now` still counts as valid.
  bool expired(clock::time_point now = clock::now()) const {
    boost::shared_lock<boost::shared_mutex> lock(mutex_);
    return expires_at_ < now;
  }
  std::chrono::nanoseconds lifetime() const {
    boost::shared_lock<boost::shared_mutex> lock(mutex_);
    return lifetime_;
  }
  clock::time_point expires_at() const {
    boost::shared_lock<boost::shared_mutex> lock(mutex_);
    return expires_at_;
  }

 private:
  std::chrono::nanoseconds lifetime_{0};  // guarded by mutex_
  clock::time_point expires_at_{};        // guarded by mutex_
  mutable boost::shared_mutex mutex_;
};

template <typename AdaptiveTimeout, typename RestClient, typename TokenWatcher>
class rest_connector : public std::enable_shared_from_this<rest_connector<AdaptiveTimeout, RestClient, TokenWatcher>> {
 public:
  using drive_ticket = typename RestClient::requester_type::drive_ticket;

  // What finishing a query's outcome needs, shared with every query on its way. `alive` is
  // cleared by the REST connector's destruction: an outcome that comes later is not counted.
  struct delivery {
    delivery(const qvlog::sublogger& log, std::shared_ptr<connection_metric> connection,
             std::shared_ptr<rest_metric> rest)
        : logger(log), metric(std::move(connection)), rest(std::move(rest)) {}
    const qvlog::sublogger& logger;
    const std::shared_ptr<connection_metric> metric;
    const std::shared_ptr<rest_metric> rest;  // the REST client's
    std::atomic<bool> alive{true};
  };

  rest_connector(const qvlog::sublogger& logger, std::shared_ptr<settings> settings,
                 std::shared_ptr<AdaptiveTimeout> adaptive_timeout, std::shared_ptr<RestClient> rest)
      : logger_(logger),
        adaptive_timeout_proccessor_(std::move(adaptive_timeout)),
        rest_(std::move(rest)),
        token_lifetime_watcher_(std::make_unique<TokenWatcher>()),
        http_timeout_ms_(
            utils::check_null(settings, "settings")->template get<cloud::settings::ConnectionT>().http_timeout_ms),
        // Set here too, so that nothing can ever read an unset adaptive time-out; the
        // connector stores the current value whenever the settings are applied.
        adaptive_timeout_ms_(settings->template get<cloud::settings::AdaptiveTimeoutT>().timeout_ms),
        pool_(logger, utils::check_null(settings, "settings")->template get<cloud::settings::TaskPoolT>().thread_count),
        metric_(std::make_shared<connection_metric>()) {
    utils::check_null(adaptive_timeout_proccessor_, "rest_connector::adaptive_timeout_proccessor_");
    utils::check_null(rest_, "rest_connector::rest_");
    utils::check_null(token_lifetime_watcher_, "rest_connector::token_lifetime_watcher_");
    delivery_ = std::make_shared<delivery>(logger_, metric_, rest_->metric());
  }
  // Stops the pool first: delayed-response tasks that have not run are dropped.
  ~rest_connector() {
    delivery_->alive.store(false, std::memory_order_release);
    pool_.stop();
  }
  rest_connector(const rest_connector&) = delete;
  rest_connector& operator=(const rest_connector&) = delete;

  // Takes the HTTP time-out and gives the REST client a new requester built from the
  // current TLS settings; the old one is stopped and joined, and the queries whose transfers
  // its stop ends go again on the new one (send_impl). A requester that cannot be built
  // leaves the old one in place (the new time-out stays).
  void run(const std::shared_ptr<settings>& settings) {
    utils::check_null(settings, "connect settings");
    http_timeout_ms_.store(settings->template get<cloud::settings::ConnectionT>().http_timeout_ms);
    using requester_t = typename RestClient::requester_type;
    auto requester = std::make_unique<requester_t>(
        rest_->logger(), settings->template get<cloud::settings::SSLT>(),
        std::make_unique<typename requester_t::easy_handle_factory_type>(),
        std::make_unique<typename requester_t::multi_handle_type>(rest_->metric()), rest_->metric());
    // The old requester is stopped and joined after the client's mutex is released, so
    // queries of other threads do not wait for that join.
    rest_->exchange_requester(std::move(requester)).reset();
    QVLOG(logger_, qvlog::levels::dbg) << "rest connector runned with " << http_timeout_ms_.load() << "ms timeout";
  }

  // One query on its way. It receives the transfer's outcome and wakes the sender waiting
  // for it; once the sender has given up, the outcome is finished on the thread that brings
  // it (counted, and a reply kept for the delayed-response task). For the adaptive time-out
  // it is the query's task: done once the query has succeeded, timed from the send to the
  // reply taken. `mutex_` guards the hand-over between the sender and the transfer's thread.
  template <typename Query, typename Response>
  class pending_query final : public async_task_iface, public transfer_reply::receiver {
   public:
    using clock = std::chrono::steady_clock;

    pending_query(std::shared_ptr<const delivery> to, std::shared_ptr<Query> query)
        : delivery_(std::move(to)), query_(std::move(query)) {}

    bool done() const override { return done_.load(std::memory_order_acquire); }
    clock::duration duration() const override {
      if (!done()) throw std::runtime_error("async task duration called before its done");
      return end_time_ - sent_;
    }

    // The query time-out the REST client gave the transfer; set by the sender right after
    // the hand-over, before it waits or gives up.
    void set_timeout(std::int64_t ms) { timeout_ms_ = ms; }

    // True when the outcome came by `deadline`: the sender then finishes it with finish().
    // Otherwise the query is given up on. With a drive ticket the sender drives the
    // transfers itself meanwhile.
    bool wait_until(clock::time_point deadline, drive_ticket& ticket) {
      ticket.drive_until([this] { return outcome_seen_.load(std::memory_order_acquire); }, deadline);
      std::unique_lock lock(mutex_);
      if (arrived_.wait_until(lock, deadline, [this] { return has_outcome_; })) return true;
      given_up_ = true;
      return false;
    }

    // The sender stops waiting at once. An outcome that is already there is finished here.
    void give_up() {
      std::unique_lock lock(mutex_);
      given_up_ = true;
      if (!has_outcome_) return;
      lock.unlock();
      finish_late();
    }

    // The sender's half once wait_until was true: the reply, or the query's failure thrown.
    Response finish() {
      Response reply = process();
      done_.store(true, std::memory_order_release);
      return reply;
    }

    // The reply finished after the sender gave up; read once done() is true.
    const std::optional<Response>& late_reply() const { return late_reply_; }

    // Whether the outcome is the failure that a transport's stop gives the transfers it
    // ends. Read by the sender once wait_until was true.
    bool ended_by_stop() {
      std::lock_guard lock(mutex_);
      if (!failure_) return false;
      try {
        std::rethrow_exception(failure_);
      } catch (const transfer_stopped_error&) {
        return true;
      } catch (...) {
        return false;
      }
    }

    // Forgets the outcome, so that the query can be handed over again and waited for anew
    // (its time still counts from the first send). Only by the sender, once wait_until was
    // true and before it finishes the query: nothing else reads the outcome then.
    void rearm() {
      std::lock_guard lock(mutex_);
      has_outcome_ = false;
      failure_ = nullptr;
      response_.reset();
      outcome_seen_.store(false, std::memory_order_release);
    }

    void on_reply(libcurl_response&& response) noexcept override {
      std::unique_lock lock(mutex_);
      response_ = std::move(response);
      arrive(lock);
    }
    // Also the failure of the hand-over itself, on the sender's thread: it replaces the
    // broken promise that the dropped transfer has reported by then.
    void on_failure(std::exception_ptr failure) noexcept override {
      std::unique_lock lock(mutex_);
      failure_ = std::move(failure);
      arrive(lock);
    }

   private:
    void arrive(std::unique_lock<std::mutex>& lock) {
      arrived_at_ = clock::now();
      has_outcome_ = true;
      outcome_seen_.store(true, std::memory_order_release);
      const bool given_up = given_up_;
      lock.unlock();
      // The transfer's reference keeps this object alive through the notification.
      if (!given_up) return arrived_.notify_one();
      finish_late();
    }

    void finish_late() noexcept {
      try {
        late_reply_.emplace(process());
        done_.store(true, std::memory_order_release);
      } catch (...) {
        // Counted and logged by process().
      }
    }

    // Counts the outcome (read after has_outcome_ was seen under the mutex) in the
    // "connection" metric and returns the reply; a failure is logged, counted and thrown.
    // An answer later than the REST client's own time-out fails as the REST client does. A
    // transfer ended by the transport's stop is logged at debug only: a stop is no fault.
    Response process() {
      const delivery& to = *delivery_;
      if (!to.alive.load(std::memory_order_acquire)) throw std::runtime_error("rest_connector is already deleted");
      auto& metric = to.metric->get_request_metric(query_->endpoint(), query_->path());
      try {
        if (failure_) std::rethrow_exception(failure_);
        if (arrived_at_ - sent_ > std::chrono::milliseconds(timeout_ms_))
          RestClient::time_out(*to.rest, *query_, timeout_ms_);
        RestClient::receive(*to.rest, *query_, *response_);
        Response reply(query_->response());
        end_time_ = clock::now();
        metric.inc_total();
        metric.inc_success();
        metric.add_rtt(end_time_ - sent_);
        return reply;
      } catch (const std::exception& e) {
        const auto level =
            dynamic_cast<const transfer_stopped_error*>(&e) != nullptr ? qvlog::levels::dbg : qvlog::levels::err;
        QVLOG(to.logger, level) << "async task " << query_->path() << " async send failed: " << e.what();
        metric.inc_total();
        metric.inc_fail();
        throw;
      } catch (...) {
        QVLOG(to.logger, qvlog::levels::err)
            << "async task " << query_->path() << " async send failed because of unknown error";
        metric.inc_total();
        metric.inc_fail();
        throw;
      }
    }

    const std::shared_ptr<const delivery> delivery_;
    const std::shared_ptr<Query> query_;
    const clock::time_point sent_ = clock::now();
    std::int64_t timeout_ms_ = 0;
    std::mutex mutex_;
    std::condition_variable arrived_;
    bool has_outcome_ = false;                  // guarded by mutex_
    bool given_up_ = false;                     // guarded by mutex_
    clock::time_point arrived_at_{};            // guarded by mutex_
    std::optional<libcurl_response> response_;  // guarded by mutex_ until has_outcome_
    std::exception_ptr failure_;                // guarded by mutex_ until has_outcome_
    clock::time_point end_time_{};              // written once, before done_
    std::optional<Response> late_reply_;        // written once, before done_
    std::atomic<bool> done_{false};
    std::atomic<bool> outcome_seen_{false};  // has_outcome_, for a sender that drives its transfer
  };

  // A query whose transfer the replacement of the transport ended (a connect() or a TLS
  // setter while connected) is sent again on the transport in its place, within its wait,
  // at most this many times.
  static constexpr unsigned max_transport_resends = 8;

  // Runs one query and returns its reply, or throws (see the class comment). `callback`
  // receives a tracked query's reply that arrives after the wait gave up. The calling
  // thread hands the transfer to the requester itself, and drives it too while no other
  // thread drives the requester's transfers; otherwise the transfer's end wakes it. A
  // transfer that a replaced transport's stop ended goes again on the new one (the old one
  // is stopped at once, so the query is not left waiting for it), within the same wait: no
  // query fails because the transport was replaced. Only a stop without a successor fails it.
  template <typename Query, typename Response = std::decay_t<decltype(std::declval<Query&>().response())>>
  std::optional<Response> send_impl(std::shared_ptr<Query> query, bool tracked,
                                    std::function<void(const Response&)> callback) {
    drive_ticket ticket;
    std::uint64_t transport = 0;
    auto task = async_send(query, tracked, &ticket, &transport);
    const std::string path = query->path();
    if (tracked && slow_connection_.load()) {
      ticket.release();
      QVLOG(logger_, qvlog::levels::wrn) << "connection was slow in pervious observation period do not wait for query "
                                         << path << " execution";
      task->give_up();
      post_wait_for_delayed_response_task(task, callback, std::chrono::milliseconds(http_timeout_ms_.load()));
      throw rest_error("slow connection");
    }
    const std::int64_t limit_ms = tracked ? adaptive_timeout_ms_.load() : http_timeout_ms_.load();
    const auto limit = utils::saturating_duration_cast<std::chrono::nanoseconds>(std::chrono::milliseconds(limit_ms));
    const auto deadline = utils::saturating_add(std::chrono::steady_clock::now(), limit);
    for (unsigned resends = 0;; ++resends) {
      if (!task->wait_until(deadline, ticket)) {
        // The time-out is counted under the REST client's current endpoint, read under its lock.
        auto& errors = metric_->get_request_metric(rest_->endpoint(), path).error_metric();
        if (tracked) {
          const std::int64_t remaining = http_timeout_ms_.load() - limit_ms;
          if (remaining > 0) post_wait_for_delayed_response_task(task, callback, std::chrono::milliseconds(remaining));
          errors.inc_adaptive_timeout();
          throw adaptive_timeout_exceeded_exception(path, limit);
        }
        errors.inc_query_timeout();
        throw http_timeout_exceeded_exception(path, limit);
      }
      if (resends == max_transport_resends || !task->ended_by_stop() || !rest_->replaced_since(transport)) break;
      task->rearm();
      QVLOG(logger_, qvlog::levels::dbg) << "transport replaced under query " << path << ", send it again";
      hand_over(*query, task, &ticket, &transport);
    }
    try {
      std::optional<Response> reply(task->finish());
      QVLOG(logger_, qvlog::levels::dbg)
          << "request to " << path << " took "
          << std::chrono::duration_cast<std::chrono::milliseconds>(task->duration()).count() << "ms";
      return reply;
    } catch (const libcurl_timeout_exceeded_exception&) {
      get_request_metric(*query).error_metric().inc_query_timeout();
      throw http_timeout_exceeded_exception(path, limit);
    } catch (const std::exception& e) {
      get_request_metric(*query).error_metric().inc_generic_error(e.what());
      throw;
    } catch (...) {
      get_request_metric(*query).error_metric().inc_generic_error("unknown error");
      throw;
    }
  }

  // The running and token checks, the tracking of a tracked query, then the hand-over of
  // its transfer to the REST client on the calling thread; `ticket`, when given, receives
  // the right to drive the transfer on this thread. A failed hand-over becomes the query's
  // outcome, counted and thrown by the wait as a failed transfer is.
  template <typename Query>
  auto async_send(std::shared_ptr<Query> query, bool tracked, drive_ticket* ticket = nullptr,
                  std::uint64_t* transport = nullptr) {
    using response_t = std::decay_t<decltype(query->response())>;
    if (!rest_->has_requester()) {
      get_request_metric(*query).error_metric().inc_not_running();
      throw rest_error("rest client not runned");
    }
    if (query->need_token() && token_lifetime_watcher_->expired()) {
      get_request_metric(*query).error_metric().inc_invalid_token();
      throw token_expired_error();
    }
    auto task = std::make_shared<pending_query<Query, response_t>>(delivery_, query);
    if (tracked) {
      adaptive_timeout_proccessor_->start_track_rtt_task(query->path(), task,
                                                         utils::saturating_duration_cast<std::chrono::nanoseconds>(
                                                             std::chrono::milliseconds(http_timeout_ms_.load())));
    }
    hand_over(*query, task, ticket, transport);
    return task;
  }

  // The hand-over of the query's transfer to the REST client, whose outcome goes to `task`.
  // A failed hand-over becomes the outcome: finished, counted and thrown by the wait, as a
  // failure of the transfer is.
  template <typename Query, typename Task>
  void hand_over(Query& query, const std::shared_ptr<Task>& task, drive_ticket* ticket, std::uint64_t* transport) {
    try {
      task->set_timeout(rest_->submit(query, transfer_reply(task), ticket, transport));
    } catch (...) {
      task->on_failure(std::current_exception());
    }
  }

  connection_request_metric& get_request_metric(query_iface& query) {
    return metric_->get_request_metric(query.endpoint(), query.path());
  }

  void collect_query_statistics(bool ok, const std::shared_ptr<query_iface>& query, std::chrono::nanoseconds rtt) {
    auto& metric = get_request_metric(*query);
    metric.inc_total();
    if (ok) {
      metric.inc_success();
      metric.add_rtt(rtt);
    } else {
      metric.inc_fail();
    }
  }

  // After `bound`, hands the reply of `task` to `callback` if the query has succeeded by
  // then; nothing is posted without a task or a callback.
  template <typename Task, typename Response>
  void post_wait_for_delayed_response_task(const std::shared_ptr<Task>& task,
                                           const std::function<void(const Response&)>& callback,
                                           std::chrono::milliseconds bound) {
    if (!task || !callback) return;
    pool_.post_timer_task(
        [task, callback]() {
          if (!task->done()) return;
          if (const auto& reply = task->late_reply()) callback(*reply);
        },
        "wait_for_delayed_response_task", utils::saturating_duration_cast<std::chrono::nanoseconds>(bound), false);
  }

  const qvlog::sublogger& logger_;
  const std::shared_ptr<AdaptiveTimeout> adaptive_timeout_proccessor_;
  const std::shared_ptr<RestClient> rest_;
  const std::unique_ptr<TokenWatcher> token_lifetime_watcher_;
  std::atomic<bool> slow_connection_{false};
  std::atomic<std::int64_t> http_timeout_ms_;
  std::atomic<std::int64_t> adaptive_timeout_ms_;
  task_pool pool_;
  const std::shared_ptr<connection_metric> metric_;

 private:
  std::shared_ptr<delivery> delivery_;  // set by the constructor, never changed
};

}  // namespace cloud::velkit
