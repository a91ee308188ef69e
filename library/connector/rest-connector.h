// The stage between the connector and the REST client: every query of the library runs here
// as a named task ("<path> async send") on the REST connector's own pool, after the running
// and token checks; the checks are tracked by the adaptive time-out and waited for at most
// its time-out (not at all while the connection counts as slow), every other query at most
// the HTTP time-out. A check reply that comes after the wait gave up reaches the caller's
// callback through a delayed-response task. Failures are exceptions, counted in the
// "connection" metric. Owned by a std::shared_ptr (its tasks hold weak references); every
// operation may be called from any thread. The connector writes the public state below.
#pragma once

#include <atomic>
#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "common/durations.h"
#include "common/exceptions.h"
#include "common/utils.h"
#include "qvlog/log.h"
#include "rest-client/query/query.h"
#include "settings/settings.h"
#include "statistic-proccessor/connection-metric.h"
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
  }
  // Stops the pool first: queued queries that have not started are dropped.
  ~rest_connector() { pool_.stop(); }
  rest_connector(const rest_connector&) = delete;
  rest_connector& operator=(const rest_connector&) = delete;

  // Takes the HTTP time-out and gives the REST client a new requester built from the
  // current TLS settings; the old one is stopped and joined. A requester that cannot be
  // built leaves the old one in place (the new time-out stays).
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

  // Runs one query and returns its reply, or throws (see the class comment). `callback`
  // receives a tracked query's reply that arrives after the wait gave up.
  template <typename Query, typename Response = std::decay_t<decltype(std::declval<Query&>().response())>>
  std::optional<Response> send_impl(std::shared_ptr<Query> query, bool tracked,
                                    std::function<void(const Response&)> callback) {
    auto task = async_send(query, tracked);
    const std::string path = query->path();
    if (tracked && slow_connection_.load()) {
      QVLOG(logger_, qvlog::levels::wrn) << "connection was slow in pervious observation period do not wait for query "
                                         << path << " execution";
      post_wait_for_delayed_response_task(task, callback, std::chrono::milliseconds(http_timeout_ms_.load()));
      throw rest_error("slow connection");
    }
    const std::int64_t limit_ms = tracked ? adaptive_timeout_ms_.load() : http_timeout_ms_.load();
    const auto limit = utils::saturating_duration_cast<std::chrono::nanoseconds>(std::chrono::milliseconds(limit_ms));
    auto& future = task->future();
    if (future.wait_for(limit) != std::future_status::ready) {
      // The query task may be writing the query's endpoint right now: the time-out is
      // counted under the REST client's current endpoint, read under its lock.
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
    try {
      auto reply = future.get();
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

  // The running and token checks, then the query as a task on the pool (and its tracking).
  template <typename Query>
  auto async_send(std::shared_ptr<Query> query, bool tracked) {
    using response_t = std::decay_t<decltype(query->response())>;
    if (!rest_->has_requester()) {
      get_request_metric(*query).error_metric().inc_not_running();
      throw rest_error("rest client not runned");
    }
    if (query->need_token() && token_lifetime_watcher_->expired()) {
      get_request_metric(*query).error_metric().inc_invalid_token();
      throw token_expired_error();
    }
    auto task = pool_.post_async_task(
        [weak = this->weak_from_this(), query]() -> std::optional<response_t> {
          auto self = weak.lock();
          if (!self) throw std::runtime_error("rest_connector is already deleted");
          try {
            const auto t0 = std::chrono::steady_clock::now();
            self->rest_->send(query);
            std::optional<response_t> reply(query->response());
            const auto t1 = std::chrono::steady_clock::now();
            auto& metric = self->get_request_metric(*query);
            metric.inc_total();
            metric.inc_success();
            metric.add_rtt(t1 - t0);
            return reply;
          } catch (...) {
            self->collect_query_statistics(false, query, std::chrono::nanoseconds(0));
            throw;
          }
        },
        query->path() + " async send");
    if (tracked) {
      adaptive_timeout_proccessor_->start_track_rtt_task(query->path(), task,
                                                         utils::saturating_duration_cast<std::chrono::nanoseconds>(
                                                             std::chrono::milliseconds(http_timeout_ms_.load())));
    }
    return task;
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
          auto& future = task->future();
          if (!future.valid()) throw std::future_error(std::future_errc::no_state);
          // done() turns true an instant before the value is stored: a query that finished
          // right as the timer fired is waited for, not dropped.
          future.wait();
          auto reply = future.get();
          if (reply) callback(*reply);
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
};

}  // namespace cloud::velkit
