// The composition root of the library: builds every component in one fixed order, hands
// each the components it works with, registers the statistics sources and starts the
// background work; its operations carry out what the facade offers, each that can fail under
// guarded_call. Creating it opens no connection. It has no lock of its own: its operations
// may run on any threads at once (the components synchronise themselves); the constructor
// and the destructor must not overlap any operation.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cache/cache-iface.h"
#include "connector/connector-iface.h"
#include "facade/loggers.h"
#include "payload-sender-iface/payload-sender-iface.h"
#include "qvlog/level.h"
#include "rest-client/libcurl-wrapper/requester.h"
#include "rest-client/query/request-data.h"
#include "statistic-proccessor/statistic-proccessor.h"
#include "task-pool/task-pool.h"
#include "velinor/check_result.h"
#include "velinor/public_settings_iface.h"

namespace cloud::velkit {

class settings;
class rest_metric;
template <typename Pool>
class adaptive_timeout;
template <typename Requester>
class rest_client;
class websocket_event_handler;
class detects_checker;
class url_checker;

class velinor_impl {
 public:
  using log_callback = std::function<void(const char*, qvlog::level)>;

  // Builds and starts every component; an exception destroys what was built (threads
  // joined) and propagates. Nothing is logged meanwhile.
  velinor_impl();
  // Closes the WebSocket channel (its threads joined), ends the settings notifications,
  // stops and joins both pools, drops the log's appenders, then releases the components:
  // nothing runs into a component while it or its pool goes. Does not stop the connector:
  // the embedding program calls stop() first.
  ~velinor_impl();
  velinor_impl(const velinor_impl&) = delete;
  velinor_impl& operator=(const velinor_impl&) = delete;

  // On 0 *out holds a new result object; on failure *out is left as it was.
  int check_detect(const std::string& hash, check_detect_result_iface** out);
  // A URL longer than 64 KiB answers 6 without calling anything.
  int check_url(std::string_view url, check_url_result_iface** out, bool resolve, const std::string& metadata);
  // A null address list, or a URL longer than 64 KiB, answers 6 without calling anything.
  int check_url(std::string_view url, addrinfo* addresses, check_url_result_iface** out, const std::string& metadata);

  // The verdict the cache holds for the check, or rc::not_cached (also while the check or its
  // cache is switched off, and for a text the full check refuses or cannot parse); never
  // asks the service, never logs a miss. On 0 *out holds a new result object.
  int check_url_cached(const char* url, check_url_result_iface** out) noexcept;
  int check_detect_cached(const char* hash, check_detect_result_iface** out) noexcept;

  // Loads the TLS material of the settings as the transport that connect() builds does,
  // and drops it: 0, or the code and the error line of connect()'s failure for it.
  int check_tls_material();

  // Called from inside a log handler (qvlog::delivering_on_this_thread), the lifecycle
  // operations below and the handler's installation and removal do nothing: they write the
  // error line "<operation> refused: called from inside a log handler" and answer 4; the
  // facade's release() is refused the same way (refused_in_log_handler).
  int connect();
  int async_connect();
  // A failure is only logged.
  void stop();
  // True, with the error line, when this thread runs a log handler.
  bool refused_in_log_handler(const char* operation);

  // Always 0; the level is not checked.
  int set_log_level(qvlog::level level);
  int set_log_mode(qvlog::log_mode mode);
  // Replace every appender of the root logger by one callback appender laid out by the
  // pattern (or the settings' Log.pattern); failures throw. The pattern is checked before
  // the old appender goes, so a rejected one leaves the installed handler in place.
  int set_log_callback(log_callback&& callback);
  int set_log_callback(log_callback&& callback, const char* pattern);
  int reset_log_callback();

  // A new settings object sharing the hub, owned by the caller (freed by its release()).
  public_settings_iface* make_public_settings() const;

  // Every answer of the payload sender reaches the caller as 0; a null `data` with a
  // non-zero size gives 4 and the error line "failed to send_fb_payload: payload data
  // pointer is null" (send_proto_payload for a protobuf payload), without calling anything.
  int send_payload(payload_type type, const char* name, const char* data, std::uint64_t size);
  // Deprecated: 12.
  int send_wsc_report(const char* text, std::uint32_t number);

 private:
  // Shared with the settings hub, which logs through its "settings" category and may outlive
  // this object inside the embedding program's settings objects.
  std::shared_ptr<loggers> loggers_;
  const qvlog::sublogger& log_;  // the "velinor" category
  std::shared_ptr<settings> settings_;
  task_pool pool_;            // caches, adaptive time-out, checkers, payload sender, statistics
  task_pool connector_pool_;  // handed to the connector only
  std::shared_ptr<detects_cache_iface> detects_cache_;
  std::shared_ptr<url_cache_iface> url_cache_;
  std::shared_ptr<adaptive_timeout<task_pool>> adaptive_timeout_;
  std::shared_ptr<websocket_event_handler> websocket_;
  std::shared_ptr<rest_client<http::libcurl_requester>> rest_client_;
  std::shared_ptr<connector_iface> connector_;
  std::shared_ptr<detects_checker> detects_checker_;
  std::shared_ptr<url_checker> url_checker_;
  std::shared_ptr<payload_sender_iface> payload_sender_;
  std::shared_ptr<statistic::proccessor_iface> statistics_;
};

}  // namespace cloud::velkit
