#include "facade/velinor-impl.h"

#include <cstddef>
#include <exception>
#include <string>
#include <utility>

#include "adaptive-timeout/adaptive-timeout.h"
#include "cache/cache-impl.h"
#include "check-result/check-result.h"
#include "checker/detects-checker.h"
#include "checker/url-checker.h"
#include "common/exceptions.h"
#include "common/urls.h"
#include "common/utils.h"
#include "connector/connector.h"
#include "error-handling/error_handle.h"
#include "facade/callback-log-appender.h"
#include "metrics/rest-metric.h"
#include "payload-sender/payload-sender.h"
#include "qvlog/log.h"
#include "qvlog/work_unit.h"
#include "rest-client/rest-client.h"
#include "rest-client/ssl_context.h"
#include "settings/public-settings.h"
#include "settings/settings-saver.h"
#include "settings/settings.h"
#include "velinor/rc.h"
#include "websocket_client/subscriber.h"
#include "websocket_client/websocker_event_handler.h"

namespace cloud::velkit {

namespace {

std::uint64_t pool_size(const std::shared_ptr<settings>& hub) {
  return hub->get<cloud::settings::TaskPoolT>().thread_count;
}

// The hub keeps the loggers it logs through alive: a settings object handed to the embedding
// program may outlive the client. Their appenders are gone by then.
std::shared_ptr<settings> make_hub(const std::shared_ptr<loggers>& logs) {
  return std::shared_ptr<settings>(new settings(logs->settings_log), [keep = logs](settings* hub) { delete hub; });
}

// The longest URL a check accepts. Parsing, the key and the part hashes of every look-up
// grow with the URL's length: a longer one is refused before any of them is computed.
constexpr std::size_t max_url_size = 64 * 1024;

// Logs the refusal of a URL longer than max_url_size (its length, not its text).
bool url_too_long(const qvlog::sublogger& log, std::string_view url) {
  if (url.size() <= max_url_size) return false;
  QVLOG(log, qvlog::levels::err) << "failed to check_url: url of " << url.size() << " bytes is longer than "
                                 << max_url_size << " bytes";
  return true;
}

// The name of a URL check in a failure line, made only when one is written: redacting
// the URL costs more than a cached check.
auto check_url_operation(std::string_view url) {
  return [url] { return "check_url " + urls::redact_password(url); };
}

}  // namespace

velinor_impl::velinor_impl()
    : loggers_(std::make_shared<loggers>()),
      log_(loggers_->velinor_log),
      settings_(make_hub(loggers_)),
      pool_(log_, pool_size(settings_)),
      connector_pool_(log_, pool_size(settings_)) {
  try {
    detects_cache_ = create_detects_cache(loggers_->detect_cache_log, settings_, pool_);
    url_cache_ = create_url_cache(loggers_->url_cache_log, settings_, pool_);
    adaptive_timeout_ = std::make_shared<adaptive_timeout<task_pool>>(loggers_->adaptive_timeout_log, settings_, pool_);
    std::unique_ptr<settings_saver_iface> saver =
        std::make_unique<settings_saver_impl>(loggers_->websocket_log, settings_);
    std::unique_ptr<subscriber_iface> channel = std::make_unique<subscriber>();
    websocket_ = std::make_shared<websocket_event_handler>(loggers_->websocket_log, settings_, std::move(saver),
                                                           std::move(channel));
    auto rest_metric_ptr = std::make_shared<rest_metric>();
    rest_client_ =
        std::make_shared<rest_client<http::libcurl_requester>>(loggers_->rest_log, settings_, rest_metric_ptr);
    connector_ = make_connector(loggers_->connector_log, settings_, adaptive_timeout_, websocket_, rest_client_,
                                connector_pool_);
    detects_checker_ =
        create_detects_checker(loggers_->detect_checker_log, connector_, detects_cache_, settings_, pool_);
    url_checker_ = create_url_checker(loggers_->url_checker_log, connector_, url_cache_, settings_, pool_);
    payload_sender_ =
        std::make_shared<payload_sender<task_pool>>(loggers_->payload_sender_log, settings_, connector_, pool_);
    statistics_ =
        std::make_shared<statistic::proccessor<task_pool>>(loggers_->statistics_log, pool_, settings_, payload_sender_);
    // Every level from 2 to 14 passes until the embedding program sets another.
    loggers_->root->set_level(qvlog::levels::dbg3);
    // The embedding program's handler runs on the thread of a call once the call is over,
    // and on the log's own thread for the lines of the library's threads: never where the
    // library holds a lock, nor on a thread that the library waits for.
    loggers_->root->set_unit_delivery(true);
    statistics_->add_metric(detects_cache_->get_metric());
    statistics_->add_metric(url_cache_->get_metric());
    statistics_->add_metric(connector_->get_metric());
    statistics_->add_metric(rest_metric_ptr);
    statistics_->run();
    connector_->run();
    payload_sender_->run();
  } catch (...) {
    // No task of either pool may run while the components built so far are released.
    pool_.stop();
    connector_pool_.stop();
    throw;
  }
}

velinor_impl::~velinor_impl() {
  // Whatever can still call into a component stops before anything it uses goes: first the
  // WebSocket channel (its threads apply settings pushed by the service), then the settings
  // notifications (a settings object of the embedding program may outlive this object),
  // then the tasks of both pools.
  websocket_->close();
  settings_->close_notifications();
  pool_.stop();
  connector_pool_.stop();
  // The lines the library's threads wrote so far reach the handler before it goes; those
  // written by the components' destructors from here on reach nobody.
  loggers_->root->drain();
  loggers_->root->drop_all_appenders();
  // The members go in reverse order of declaration: the components, the pools, the
  // settings hub, then the loggers.
}

int velinor_impl::check_detect(const std::string& hash, check_detect_result_iface** out) {
  const qvlog::work_unit unit;
  return guarded_call(
      log_, [&hash] { return "check_detect " + hash; },
      [&] {
        auto value = detects_checker_->check(hash);
        *out = new check_detect_result(std::move(value));
      });
}

int velinor_impl::check_url(std::string_view url, check_url_result_iface** out, bool resolve,
                            const std::string& metadata) {
  const qvlog::work_unit unit;
  if (url_too_long(log_, url)) return rc::invalid_parameter_error;
  return guarded_call(log_, check_url_operation(url), [&] {
    auto value = url_checker_->check(url, resolve, metadata);
    *out = new check_url_result(std::move(value));
  });
}

int velinor_impl::check_url(std::string_view url, addrinfo* addresses, check_url_result_iface** out,
                            const std::string& metadata) {
  const qvlog::work_unit unit;
  if (addresses == nullptr) {
    QVLOG(log_, qvlog::levels::err) << "addrinfo is null";
    return rc::invalid_parameter_error;
  }
  if (url_too_long(log_, url)) return rc::invalid_parameter_error;
  return guarded_call(log_, check_url_operation(url), [&] {
    auto value = url_checker_->check(url, addresses, metadata);
    *out = new check_url_result(std::move(value));
  });
}

int velinor_impl::check_url_cached(const char* url, check_url_result_iface** out) noexcept {
  const qvlog::work_unit unit;
  try {
    const std::string_view text(url);
    // The full check logs the refusal of a URL that is too long.
    if (text.size() > max_url_size) return rc::not_cached;
    auto found = url_checker_->check_cached(text);
    if (!found) return rc::not_cached;
    *out = new check_url_result(std::move(*found));
    return rc::success;
  } catch (...) {
    // Whatever failed here fails again in the full check, which reports it.
    return rc::not_cached;
  }
}

int velinor_impl::check_detect_cached(const char* hash, check_detect_result_iface** out) noexcept {
  const qvlog::work_unit unit;
  try {
    auto found = detects_checker_->check_cached(hash);
    if (!found) return rc::not_cached;
    *out = new check_detect_result(std::move(*found));
    return rc::success;
  } catch (...) {
    return rc::not_cached;
  }
}

int velinor_impl::check_tls_material() {
  const qvlog::work_unit unit;
  // The transport's own loading, with its logger, under connect()'s name: its failure reads
  // as connect()'s would.
  return guarded_call(log_, "connect", [this] {
    const ssl_context material(loggers_->rest_log, settings_->get<cloud::settings::SSLT>());
  });
}

bool velinor_impl::refused_in_log_handler(const char* operation) {
  if (!qvlog::delivering_on_this_thread()) return false;
  QVLOG(log_, qvlog::levels::err) << operation << " refused: called from inside a log handler";
  return true;
}

int velinor_impl::connect() {
  const qvlog::work_unit unit;
  if (refused_in_log_handler("connect")) return rc::internal_error;
  return guarded_call(log_, "connect", [this] { connector_->connect(); });
}

int velinor_impl::async_connect() {
  const qvlog::work_unit unit;
  if (refused_in_log_handler("async_connect")) return rc::internal_error;
  return guarded_call(log_, "async connect", [this] { connector_->async_connect(); });
}

void velinor_impl::stop() {
  const qvlog::work_unit unit;
  if (refused_in_log_handler("stop")) return;
  guarded_call(log_, "stop", [this] { connector_->stop(); });
}

int velinor_impl::set_log_level(qvlog::level level) {
  const qvlog::work_unit unit;
  loggers_->root->set_level(level);
  QVLOG(log_, qvlog::levels::inf) << "log level is set to " << level;
  return rc::success;
}

int velinor_impl::set_log_mode(qvlog::log_mode mode) {
  const qvlog::work_unit unit;
  return guarded_call(log_, "set_log_mode", [&] {
    loggers_->root->set_log_mode(mode);
    QVLOG(log_, qvlog::levels::inf) << "log mode is set to " << static_cast<int>(mode);
  });
}

int velinor_impl::set_log_callback(log_callback&& callback) {
  const qvlog::work_unit unit;
  if (refused_in_log_handler("set_log_handler")) return rc::internal_error;
  std::string pattern;
  {
    // Read before anything is dropped: a failure here leaves the installed handler alone.
    pattern = settings_->get<cloud::settings::LogT>().pattern;
  }
  return set_log_callback(std::move(callback), pattern.c_str());
}

int velinor_impl::set_log_callback(log_callback&& callback, const char* pattern) {
  const qvlog::work_unit unit;
  if (refused_in_log_handler("set_log_handler_ex")) return rc::internal_error;
  const std::string layout(utils::check_null(pattern, "log pattern"));
  // The new appender and its layout are complete before the installed one goes: a pattern
  // the formatter rejects leaves the previous handler in place.
  auto appender = std::make_shared<callback_log_appender>(std::move(callback));
  appender->set_format(layout);
  // The lines the library's threads wrote before reach the previous handler; from here on it
  // is no longer called, and every line reaches one of the two.
  loggers_->root->drain();
  loggers_->root->replace_appenders(std::move(appender));
  return rc::success;
}

int velinor_impl::reset_log_callback() {
  const qvlog::work_unit unit;
  if (refused_in_log_handler("reset_log_handler")) return rc::internal_error;
  return guarded_call(log_, "reset_log_callback", [this] {
    loggers_->root->drain();
    loggers_->root->drop_all_appenders();
  });
}

public_settings_iface* velinor_impl::make_public_settings() const {
  return new public_settings(settings_);
}

int velinor_impl::send_payload(payload_type type, const char* name, const char* data, std::uint64_t size) {
  const qvlog::work_unit unit;
  if (data == nullptr && size != 0) {
    // A bad argument, named with the operation that was called.
    QVLOG(log_, qvlog::levels::err) << "failed to "
                                    << (type == payload_type::flatbuffers ? "send_fb_payload" : "send_proto_payload")
                                    << ": payload data pointer is null";
    return rc::internal_error;
  }
  // The sender's own answer (7 for a disabled or filtered payload) is not passed on.
  return guarded_call(log_, "send_proto_payload", [&] {
    std::string bytes;
    if (size != 0) bytes.assign(data, size);
    payload_sender_->send(type, name, std::move(bytes), payload_sender_iface::store_for_resend);
  });
}

int velinor_impl::send_wsc_report(const char*, std::uint32_t) {
  return rc::deprecated;
}

}  // namespace cloud::velkit
