// The connector: the one object through which the library reaches the cloud service. It
// keeps the endpoint rotation, logs in and renews the bearer token, loads the service's
// settings at every connect and periodically, reconnects to the next endpoint with a growing
// delay after a failure, follows the adaptive time-out's verdict, keeps the WebSocket channel
// on the current endpoint and offers the five sends. Queries go through the REST connector.
//
// Always owned by a std::shared_ptr (make_connector): its tasks and settings callbacks hold
// weak references. Lock order: connection_mutex_ is the outermost; under it the connector
// takes, one at a time and briefly, connect_task_mutex_, callbacks_mutex_,
// token_renew_mutex_, the REST client's lock, the token watcher's lock and the settings
// hub's lock. timer_tasks_mutex_ is taken alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adaptive-timeout/adaptive-timeout.h"
#include "common/durations.h"
#include "common/exceptions.h"
#include "common/urls.h"
#include "common/utils.h"
#include "connector/connector-iface.h"
#include "connector/endpoint-container.h"
#include "connector/rest-connector.h"
#include "idl/servant_protocol.pb.h"
#include "qvlog/log.h"
#include "rest-client/query/query.h"
#include "settings/settings.h"
#include "task-pool/task-pool.h"
#include "velinor/platforms.h"

namespace cloud::velkit {

namespace connector_detail {

inline const char* platform_name(std::int32_t platform) {
  static const char* const names[] = {"pt_windows",   "pt_linux",   "pt_bsd",  "pt_solaris",      "pt_mac_os",
                                      "pt_win_phone", "pt_android", "pt_i_os", "pt_unknown_unix", "pt_cloud"};
  return platform >= 0 && platform < 10 ? names[platform] : "unknown";
}

// A received body for a log line: its length and at most 64 bytes of it with the password of
// every URL in it redacted (urls::redact_passwords), printable ASCII kept and
// everything else escaped, so that a log line never carries raw bytes of the peer.
inline std::string describe_body(const std::string& body) {
  constexpr std::size_t shown = 64;
  // Redacted whole before the cut, so that no part of a password shows either.
  const std::string text = urls::redact_passwords(body);
  std::string out = std::to_string(body.size()) + " bytes \"";
  for (std::size_t i = 0; i < text.size() && i < shown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  out += text.size() > shown ? "\"..." : "\"";
  return out;
}

inline std::string joined(const std::vector<std::string>& endpoints) {
  std::string out;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    if (i != 0) out += "|";
    out += urls::redact_password(endpoints[i]);
  }
  return out;
}

inline std::chrono::nanoseconds ms_to_ns(std::int64_t ms) {
  return utils::saturating_duration_cast<std::chrono::nanoseconds>(std::chrono::milliseconds(ms));
}

}  // namespace connector_detail

template <typename Subscriber, typename RestConnector, typename Pool>
class connector : public connector_iface {
 public:
  static constexpr std::chrono::seconds min_token_lifetime{60};
  static constexpr std::chrono::seconds token_expiry_margin{10};
  static constexpr std::chrono::seconds token_renewal_lead{20};

  connector(const qvlog::sublogger& logger, std::shared_ptr<settings> settings, std::shared_ptr<RestConnector> rest,
            std::shared_ptr<Subscriber> subscriber, Pool& pool, std::unique_ptr<endpoint_container_iface>&& endpoints)
      : logger_(logger),
        settings_(utils::check_null(std::move(settings), "settings")),
        pool_(pool),
        reconnect_delay_(settings_->template get<cloud::settings::ConnectionRecoveryT>().reconnect_delay_ms),
        endpoint_cont_(std::move(endpoints)),
        rest_(std::move(rest)),
        subscriber_(std::move(subscriber)) {
    utils::check_null(rest_, "connector::rest_");
    utils::check_null(subscriber_, "connector::subscriber_");
    utils::check_null(endpoint_cont_, "connector::endpoint_cont_");
  }

  // Pending tasks are expired, so that none of them, the periodic ones included, keeps
  // running for an object that is gone; a run already under way finds it gone and ends.
  ~connector() override {
    for (auto* task : {&connect_task_, &token_renew_task_, &adaptive_timeout_task_, &settings_task_}) {
      if (*task) (*task)->expire();
    }
  }
  connector(const connector&) = delete;
  connector& operator=(const connector&) = delete;

  // ---- sends ----

  std::optional<statistics_response_data> send(statistics_request_data&& request) override {
    return send_impl(
        std::make_shared<statistics_query>(servant_protocol::statistics_message::default_instance().url(),
                                           method_enum::post, version_enum::ver1, true, std::move(request)),
        false, std::function<void(const statistics_response_data&)>());
  }
  std::optional<check_url_response_data> send(check_url_request_data&& request,
                                              std::function<void(const check_url_response_data&)> callback) override {
    return send_impl(std::make_shared<check_url_query>(servant_protocol::check_url_message::default_instance().url(),
                                                       method_enum::post, version_enum::ver1, true, std::move(request)),
                     true, std::move(callback));
  }
  std::optional<check_detect_response_data> send(
      check_detect_request_data&& request, std::function<void(const check_detect_response_data&)> callback) override {
    return send_impl(
        std::make_shared<check_detect_query>(servant_protocol::check_detect_message::default_instance().url(),
                                             method_enum::post, version_enum::ver1, true, std::move(request)),
        true, std::move(callback));
  }
  std::optional<check_diff_response_data> send(check_diff_request_data&& request) override {
    return send_impl(
        std::make_shared<check_diff_query>(servant_protocol::check_diff_message::default_instance().url(),
                                           method_enum::post, version_enum::ver1, true, std::move(request)),
        false, std::function<void(const check_diff_response_data&)>());
  }
  std::optional<payload_data_response> send(payload_data_request&& request) override {
    return send_impl(query_factory_.create_payload_query(std::move(request)), false,
                     std::function<void(const payload_data_response&)>());
  }

  // ---- connecting ----

  // The next endpoint of the list as the settings hold it now, a new transport, and one
  // attempt on this thread. Only an empty endpoint list and a transport that cannot be built
  // leave it as exceptions; either leaves the transport as it was (none before the first
  // connect: the checks then fail as not running, not as not logged in, and an endpoint
  // added afterwards starts no attempt of its own), so the endpoint is taken before the
  // transport is built.
  void connect() override {
    const auto epoch = stop_epoch_.load();
    const std::string endpoint = next_endpoint_of_settings();
    rest_->run(settings_);
    connect_to(endpoint, epoch);
  }

  void async_connect() override {
    const auto epoch = stop_epoch_.load();
    const std::string endpoint = next_endpoint_of_settings();
    rest_->run(settings_);
    post_connect_task(std::chrono::nanoseconds(0), endpoint, "async connect", epoch);
  }

  // The endpoint a connection that the embedding program starts begins from: the next one of
  // the settings' list as it is at this moment. A removal (remove_endpoint) notifies nobody
  // and starts no reconnection, so the rotation may still hold an endpoint that is gone, or
  // miss one that came: it takes the list first (a new list starts a new cycle, the same
  // list goes on with its cycle). Throws std::runtime_error "endpoint container is empty".
  std::string next_endpoint_of_settings() {
    endpoint_cont_->set_new_endpoints(settings_->template get<cloud::settings::ConnectionT>().endpoints);
    return endpoint_cont_->next();
  }

  // ---- run, stop, metric, callbacks ----

  void run() override {
    std::call_once(run_flag_, [this] {
      apply_connection_settings();
      apply_adaptive_timeout_settings();
      apply_timer_settings();
      const auto weak = weak_self();
      settings_->template subscribe<cloud::settings::ConnectionT>(
          [weak] {
            if (auto self = weak.lock()) self->apply_connection_settings();
          },
          "connector");
      settings_->template subscribe<cloud::settings::SSLT>(
          [weak] {
            if (auto self = weak.lock()) {
              if (self->rest_->rest_->has_requester()) self->connect();
            }
          },
          "connector");
      settings_->template subscribe<cloud::settings::AdaptiveTimeoutT>(
          [weak] {
            if (auto self = weak.lock()) self->apply_adaptive_timeout_settings();
          },
          "connector");
      settings_->template subscribe<cloud::settings::TimerT>(
          [weak] {
            if (auto self = weak.lock()) self->apply_timer_settings();
          },
          "connector");
    });
  }

  // Cancels the pending connect and renewal tasks and shuts the transport down. Without a
  // transport (never connected, a connect that failed, stopped already) there is nothing
  // more to do: the designed teardown calls stop() in every case. An attempt or renewal
  // under way is not waited for: it fails without its transport, and neither it nor a
  // connect task that has already started posts anything afterwards.
  void stop() override {
    {
      std::lock_guard<std::mutex> lock(connect_task_mutex_);
      ++stop_epoch_;
      if (connect_task_) connect_task_->expire();
      reconnect_delay_ = recovery_delay_ms();
    }
    {
      std::lock_guard<std::mutex> lock(token_renew_mutex_);
      if (token_renew_task_) token_renew_task_->expire();
    }
    // Removed under the client's lock, stopped and joined after it is released.
    auto transport = rest_->rest_->exchange_requester(nullptr);
    if (!transport) {
      QVLOG(logger_, qvlog::levels::dbg) << "rest client is not running, nothing to stop";
      return;
    }
    transport.reset();
    QVLOG(logger_, qvlog::levels::inf) << "rest client stopped";
  }

  std::shared_ptr<statistic::metric_iface> get_metric() override { return rest_->metric_; }

  void add_on_connected_callback(std::function<void()>&& callback) override {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    on_connected_callbacks_.push_back(std::move(callback));
  }

  // ---- connect attempt, failure path, login, token, server settings ----

  // Replaces the pending connect task by one that connects to `endpoint` after `delay`.
  // Posts nothing, and answers false, when the connector was stopped after `epoch`.
  bool post_connect_task(std::chrono::nanoseconds delay, const std::string& endpoint, const std::string& reason) {
    return post_connect_task(delay, endpoint, reason, stop_epoch_.load());
  }
  bool post_connect_task(std::chrono::nanoseconds delay, const std::string& endpoint, const std::string& reason,
                         std::uint64_t epoch) {
    std::lock_guard<std::mutex> lock(connect_task_mutex_);
    if (epoch != stop_epoch_.load()) return false;
    if (connect_task_) connect_task_->expire();
    connect_task_ = pool_.post_timer_task(
        [weak = weak_self(), endpoint, epoch] {
          if (auto self = weak.lock()) self->connect_to(endpoint, epoch);
        },
        "connect to " + urls::redact_password(endpoint) + " due to " + reason, delay, false);
    return true;
  }

  // One attempt: endpoint, login, server settings, WebSocket, callbacks. A failed attempt is
  // logged and runs the failure path; only the failure path's own exception leaves it. An
  // attempt that starts after a stop later than `epoch` (a connect task that was already
  // running) does nothing.
  void connect_to(const std::string& endpoint) { connect_to(endpoint, stop_epoch_.load()); }
  void connect_to(const std::string& endpoint, std::uint64_t epoch) {
    const std::string shown = urls::redact_password(endpoint);
    std::string failure;
    {
      std::lock_guard<std::mutex> lock(connection_mutex_);
      if (epoch != stop_epoch_.load()) {
        QVLOG(logger_, qvlog::levels::dbg) << "connector stopped, do not connect to " << shown;
        return;
      }
      connecting_thread_.store(std::this_thread::get_id());
      try {
        QVLOG(logger_, qvlog::levels::inf) << "try to connect to " << shown;
        rest_->rest_->set_endpoint(endpoint);
        login(endpoint, epoch);
        load_server_settings();
        subscriber_->subscribe(endpoint);
        {
          std::lock_guard<std::mutex> task_lock(connect_task_mutex_);
          if (connect_task_) connect_task_->expire();
          reconnect_delay_ = recovery_delay_ms();
        }
        {
          // The callbacks run with callbacks_mutex_ and connection_mutex_ held: a callback
          // must not add callbacks or start a connect on its own thread.
          std::lock_guard<std::mutex> callbacks_lock(callbacks_mutex_);
          for (const auto& callback : on_connected_callbacks_)
            callback();
        }
        QVLOG(logger_, qvlog::levels::inf) << "client connected to endpoint " << shown;
        connecting_thread_.store(std::thread::id());
        return;
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown error";
      }
      connecting_thread_.store(std::thread::id());
    }
    // An attempt that a stop cut short (its transport gone under it) ends quietly: the stop
    // is the embedding program's doing, not a fault.
    const auto level = fault_level(epoch);
    QVLOG(logger_, level) << "failed to connect to " << shown << " because of " << failure;
    on_failed_connect(epoch);
  }

  // Closes the WebSocket channel and posts a reconnect to the next endpoint after the
  // current delay, which grows by one step. After a stop later than `epoch` (the failure of
  // an attempt that the stop cut short) it does nothing: the channel is the one the stop
  // left, or one that a later connect opened, which a late failure path must not close.
  void on_failed_connect() { on_failed_connect(stop_epoch_.load()); }
  void on_failed_connect(std::uint64_t epoch) {
    std::lock_guard<std::mutex> lock(connection_mutex_);
    if (epoch != stop_epoch_.load()) {
      QVLOG(logger_, qvlog::levels::dbg) << "connector stopped, do not reconnect";
      return;
    }
    subscriber_->unsubscribe();
    std::int64_t delay_ms;
    {
      std::lock_guard<std::mutex> task_lock(connect_task_mutex_);
      delay_ms = reconnect_delay_;
    }
    const std::string next = endpoint_cont_->next();
    const std::string failed = rest_->rest_->endpoint();
    if (!post_connect_task(connector_detail::ms_to_ns(delay_ms), next,
                           "failed connect to " + urls::redact_password(failed), epoch)) {
      QVLOG(logger_, qvlog::levels::dbg) << "connector stopped, do not reconnect";
      return;
    }
    std::lock_guard<std::mutex> task_lock(connect_task_mutex_);
    reconnect_delay_ = saturating_add(reconnect_delay_, recovery_delay_ms());
  }

  // Authenticates at the REST client's current endpoint, stores the token and schedules its
  // renewal (unless the connector was stopped after `epoch`). Throws velkit_error "failed to
  // login because of <reason>".
  void login(const std::string& endpoint) { login(endpoint, stop_epoch_.load()); }
  void login(const std::string& endpoint, std::uint64_t epoch) {
    const std::string shown = urls::redact_password(endpoint);
    try {
      const auto credentials = settings_->template get<cloud::settings::CredentialsT>();
      QVLOG(logger_, qvlog::levels::inf) << "try to login in " << shown
                                         << " with credentials: {client_id: " << credentials.client_id
                                         << ", system_info: " << credentials.system_info
                                         << ", version: " << utils::product_version()
                                         << ", platform: " << connector_detail::platform_name(credentials.platform)
                                         << ", beta: " << (credentials.beta ? "yes" : "no") << "}";
      auto query = std::make_shared<authorization_query>(
          servant_protocol::authorization_message::default_instance().url(), method_enum::post, version_enum::ver1,
          false,
          authorization_request_data(credentials.client_id, credentials.system_info, utils::product_version(),
                                     static_cast<client_platforms::Platforms>(credentials.platform), credentials.beta));
      const auto reply = send_impl(query, false, std::function<void(const authorization_response_data&)>());
      if (!reply) throw std::runtime_error("failed to login because auth_response does not have value");
      const auto lifetime = reply->lifetime();
      QVLOG(logger_, qvlog::levels::inf) << "successfuly logined in " << shown << ", token will be valid for "
                                         << std::chrono::duration_cast<std::chrono::seconds>(lifetime).count() << "s";
      auto& watcher = *rest_->token_lifetime_watcher_;
      watcher.set_lifetime(lifetime);
      if (lifetime < min_token_lifetime) throw std::runtime_error("token lifetime is too short");
      watcher.set(lifetime, utils::saturating_add(std::chrono::steady_clock::now(),
                                                  std::chrono::steady_clock::duration(lifetime - token_expiry_margin)));
      settings_->template modify<cloud::settings::AuthTokenT>(
          [&reply](cloud::settings::AuthTokenT& table) { table.token = reply->token(); });
      post_token_renew_task(endpoint, watcher.lifetime() - token_renewal_lead, epoch);
    } catch (const std::exception& e) {
      const auto level = fault_level(epoch);
      QVLOG(logger_, level) << "failed to login because of " << e.what();
      throw velkit_error(std::string("failed to login because of ") + e.what());
    } catch (...) {
      const auto level = fault_level(epoch);
      QVLOG(logger_, level) << "failed to login because of unknown exception";
      throw;
    }
  }

  // Replaces the pending renewal by a login at the current endpoint after `delay`; posts
  // nothing when the connector was stopped after `epoch`.
  void post_token_renew_task(const std::string& endpoint, std::chrono::nanoseconds delay) {
    post_token_renew_task(endpoint, delay, stop_epoch_.load());
  }
  void post_token_renew_task(const std::string& endpoint, std::chrono::nanoseconds delay, std::uint64_t epoch) {
    std::lock_guard<std::mutex> lock(token_renew_mutex_);
    if (epoch != stop_epoch_.load()) return;
    if (token_renew_task_) {
      token_renew_task_->expire();
      QVLOG(logger_, qvlog::levels::dbg) << "premature login call, token_renew_task_ was set to expire";
    }
    token_renew_task_ = pool_.post_timer_task(
        [weak = weak_self(), endpoint, epoch] {
          auto self = weak.lock();
          if (!self) throw std::runtime_error("connector is already deleted");
          QVLOG(self->logger_, qvlog::levels::dbg)
              << "token is about to expire, try to relogin in " << urls::redact_password(endpoint);
          try {
            self->login(endpoint, epoch);
          } catch (...) {
            const auto level = self->fault_level(epoch);
            QVLOG(self->logger_, level) << "failed to renew token, reconnect";
            self->on_failed_connect(epoch);
          }
        },
        "post_token_renew_task", delay, false);
  }

  // Loads the service's settings and applies them; a body that cannot be applied is only
  // logged. Throws when the query fails.
  void load_server_settings() {
    auto query = std::make_shared<settings_query>(servant_protocol::settings_message::default_instance().url(),
                                                  method_enum::post, version_enum::ver1, true, settings_request_data());
    const auto reply = send_impl(query, false, std::function<void(const settings_response_data&)>());
    if (!reply) {
      QVLOG(logger_, qvlog::levels::wrn) << "settings response is empty";
      return;
    }
    const std::string body = reply->response_data_;
    QVLOG(logger_, qvlog::levels::dbg) << "try to apply new settings";
    try {
      settings_->save_from_fb(body);
    } catch (const std::exception&) {
      QVLOG(logger_, qvlog::levels::err) << "failed to apply settings: " << connector_detail::describe_body(body);
    }
  }

  // ---- settings reactions and the adaptive verdict ----

  void apply_connection_settings() {
    try {
      const auto connection = settings_->template get<cloud::settings::ConnectionT>();
      rest_->http_timeout_ms_.store(connection.http_timeout_ms, std::memory_order_relaxed);
      if (!endpoint_cont_->set_new_endpoints(connection.endpoints)) {
        QVLOG(logger_, qvlog::levels::dbg) << "endpoints did not change, do not reconnect";
        return;
      }
      QVLOG(logger_, qvlog::levels::inf) << "apply new endpoints: " << connector_detail::joined(connection.endpoints);
      if (!rest_->rest_->has_requester()) {
        // Endpoints set up before the first connect: the connect takes them.
        QVLOG(logger_, qvlog::levels::dbg) << "rest client is not created yet, do not reconnect";
        return;
      }
      const std::string next = endpoint_cont_->next();
      const std::string current = rest_->rest_->endpoint();
      // The REST client keeps its endpoint in the one normalised form.
      if (urls::normalised_endpoint(next).value_or(next) != current) {
        post_connect_task(std::chrono::nanoseconds(0), next,
                          "redirect from " + urls::redact_password(current) + " to " + urls::redact_password(next));
      } else {
        QVLOG(logger_, qvlog::levels::dbg)
            << "do not reconnect, already connected to endpoint " << urls::redact_password(next);
      }
    } catch (const std::exception& e) {
      QVLOG(logger_, qvlog::levels::err) << "failed to apply new settings because of " << e.what();
    } catch (...) {
      QVLOG(logger_, qvlog::levels::err) << "failed to apply new settings because of unknown error";
    }
  }

  void apply_adaptive_timeout_settings() {
    const std::int32_t ms = settings_->template get<cloud::settings::AdaptiveTimeoutT>().timeout_ms;
    rest_->adaptive_timeout_ms_.store(ms, std::memory_order_relaxed);
    QVLOG(logger_, qvlog::levels::inf) << "new adaptive timeout setting applied: " << ms;
  }

  // Restarts both periodic tasks with the current periods; a period of 0 leaves that task
  // stopped until a later non-zero period.
  void apply_timer_settings() {
    const auto timer = settings_->template get<cloud::settings::TimerT>();
    const auto weak = weak_self();
    std::lock_guard<std::mutex> lock(timer_tasks_mutex_);
    if (adaptive_timeout_task_) adaptive_timeout_task_->expire();
    adaptive_timeout_task_ = pool_.post_timer_task(
        [weak] {
          auto self = weak.lock();
          if (!self) throw std::runtime_error("connector is already deleted");
          try {
            self->process_adaptive_timeout();
          } catch (const std::exception& e) {
            QVLOG(self->logger_, qvlog::levels::err) << "failed to process adaptive timeout because of: " << e.what();
          } catch (...) {
            QVLOG(self->logger_, qvlog::levels::err) << "failed to process adaptive timeout because of: unknown error";
          }
        },
        "process_adaptive_timeout_task_", utils::seconds_to_nanoseconds(timer.adaptive_timeout_proccess_period_s),
        true);
    if (settings_task_) settings_task_->expire();
    settings_task_ = pool_.post_timer_task(
        [weak] {
          auto self = weak.lock();
          if (!self) throw std::runtime_error("connector is already deleted");
          try {
            self->load_server_settings();
          } catch (const std::exception& e) {
            QVLOG(self->logger_, qvlog::levels::err) << "failed to request settings because of: " << e.what();
          } catch (...) {
            QVLOG(self->logger_, qvlog::levels::err) << "failed to request settings because of: unknown error";
          }
        },
        "get_server_settings_task", utils::seconds_to_nanoseconds(timer.settings_period_s), true);
  }

  void process_adaptive_timeout() {
    const int verdict = rest_->adaptive_timeout_proccessor_->process();
    auto& states = rest_->metric_->get_state_metric();
    switch (static_cast<connection_state>(verdict)) {
      case connection_state::unknown:
        states.inc_unknown();
        QVLOG(logger_, qvlog::levels::dbg) << "connection is unknown for last adaptive_timeout calculation period";
        break;
      case connection_state::dead:
        rest_->slow_connection_.store(true);
        states.inc_dead();
        QVLOG(logger_, qvlog::levels::wrn)
            << "connection is dead for last adaptive_timeout calculation period, reconnect";
        connect();
        break;
      case connection_state::slow:
        rest_->slow_connection_.store(true);
        states.inc_slow();
        QVLOG(logger_, qvlog::levels::dbg) << "connection is slow for last adaptive_timeout calculation period";
        break;
      case connection_state::good:
        rest_->slow_connection_.store(false);
        states.inc_good();
        QVLOG(logger_, qvlog::levels::dbg) << "connection is good for last adaptive_timeout calculation period";
        break;
    }
  }

  const std::shared_ptr<RestConnector>& rest() const { return rest_; }
  // The number of stops so far: an attempt, a renewal or a failure path started before a
  // later stop finds its epoch behind.
  std::uint64_t stop_epoch() const { return stop_epoch_.load(); }

 private:
  // Every query passes here: a 401 reply expires the token and runs the failure path
  // (unless this thread is inside a connect attempt, whose own handler runs it once the
  // connection lock is released), then reaches the caller.
  template <typename Query, typename Response>
  std::optional<Response> send_impl(std::shared_ptr<Query> query, bool tracked,
                                    std::function<void(const Response&)> callback) {
    const auto epoch = stop_epoch_.load();
    try {
      return rest_->send_impl(std::move(query), tracked, std::move(callback));
    } catch (const response_code_error& e) {
      if (e.rc() == 401) {
        QVLOG(logger_, qvlog::levels::err)
            << "response status 401 Unauthorized, expire current token and try to reconnect";
        rest_->token_lifetime_watcher_->expire();
        if (connecting_thread_.load() != std::this_thread::get_id()) on_failed_connect(epoch);
      }
      throw;
    }
  }

  std::weak_ptr<connector> weak_self() {
    return std::weak_ptr<connector>(std::static_pointer_cast<connector>(shared_from_this()));
  }

  // The level of a failure line of an attempt or renewal of `epoch`: error, or debug when the
  // connector was stopped since (the attempt lost its transport to the stop).
  qvlog::level fault_level(std::uint64_t epoch) const {
    return epoch != stop_epoch_.load() ? qvlog::levels::dbg : qvlog::levels::err;
  }

  std::int64_t recovery_delay_ms() const {
    return settings_->template get<cloud::settings::ConnectionRecoveryT>().reconnect_delay_ms;
  }

  static std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
  }

  const qvlog::sublogger& logger_;
  std::shared_ptr<settings> settings_;
  Pool& pool_;
  std::once_flag run_flag_;
  std::mutex connect_task_mutex_;
  std::shared_ptr<timer_task> connect_task_;  // guarded by connect_task_mutex_
  // Counts the stops (raised under connect_task_mutex_): an attempt, a renewal or a connect
  // task started before the latest stop posts nothing more.
  std::atomic<std::uint64_t> stop_epoch_{0};
  std::int64_t reconnect_delay_;  // ms; guarded by connect_task_mutex_
  std::unique_ptr<endpoint_container_iface> endpoint_cont_;
  std::mutex timer_tasks_mutex_;                       // guards the two periodic tasks
  std::shared_ptr<timer_task> settings_task_;          // "get_server_settings_task"
  std::shared_ptr<timer_task> adaptive_timeout_task_;  // "process_adaptive_timeout_task_"
  std::mutex token_renew_mutex_;
  std::shared_ptr<timer_task> token_renew_task_;  // guarded by token_renew_mutex_
  std::mutex callbacks_mutex_;
  std::vector<std::function<void()>> on_connected_callbacks_;  // guarded by callbacks_mutex_
  std::mutex connection_mutex_;                                // one connect attempt or failure path at a time
  // The thread inside connect_to while it holds connection_mutex_, or none.
  std::atomic<std::thread::id> connecting_thread_{};
  std::shared_ptr<RestConnector> rest_;
  std::shared_ptr<Subscriber> subscriber_;
  query_factory query_factory_;
};

// Builds the REST connector (with its own pool and "connection" metric) and the connector
// over it, whose timer tasks run on `pool`. Null arguments throw std::invalid_argument.
template <typename Subscriber, typename AdaptiveTimeout, typename RestClient>
std::shared_ptr<connector_iface> make_connector(const qvlog::sublogger& logger, std::shared_ptr<settings> settings,
                                                std::shared_ptr<AdaptiveTimeout> adaptive_timeout,
                                                std::shared_ptr<Subscriber> subscriber,
                                                std::shared_ptr<RestClient> rest_client, task_pool& pool) {
  using rest_connector_t = rest_connector<AdaptiveTimeout, RestClient, token_lifetime_watcher>;
  utils::check_null(settings, "settings");
  auto rest = std::make_shared<rest_connector_t>(logger, settings, std::move(adaptive_timeout), std::move(rest_client));
  auto endpoints = std::make_unique<endpoint_container>();
  return std::make_shared<connector<Subscriber, rest_connector_t, task_pool>>(
      logger, std::move(settings), std::move(rest), std::move(subscriber), pool, std::move(endpoints));
}

}  // namespace cloud::velkit
