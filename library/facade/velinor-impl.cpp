#include "facade/velinor-impl.h"

#include <exception>
#include <string>
#include <utility>

#include "adaptive-timeout/adaptive-timeout.h"
#include "common/exceptions.h"
#include "common/utils.h"
#include "error-handling/error_handle.h"
#include "facade/callback-log-appender.h"
#include "qvlog/log.h"
#include "rest-client/rest-client.h"
#include "settings/public-settings.h"
#include "settings/settings.h"
#include "statistic-proccessor/rest-metric.h"
#include "velinor/rc.h"

namespace cloud::velkit {

namespace {

std::uint64_t pool_size(const std::shared_ptr<settings>& hub) {
  return hub->get<cloud::settings::TaskPoolT>().thread_count;
}

// The answer of an operation whose component is not part of this build yet: a clear
// failure through the guard (code 4 with its line), never a silent success.
[[noreturn]] void not_built_in(const char* component) {
  throw velkit_error(std::string(component) + " is not built into this library yet");
}

// The hub keeps the loggers it logs through alive: a settings object handed to the embedding
// program may outlive the client. Their appenders are gone by then.
std::shared_ptr<settings> make_hub(const std::shared_ptr<loggers>& logs) {
  return std::shared_ptr<settings>(new settings(logs->settings_log), [keep = logs](settings* hub) { delete hub; });
}

}  // namespace

velinor_impl::velinor_impl()
    : loggers_(std::make_shared<loggers>()),
      log_(loggers_->velinor_log),
      settings_(make_hub(loggers_)),
      pool_(log_, pool_size(settings_)),
      connector_pool_(log_, pool_size(settings_)) {
  try {
    adaptive_timeout_ = std::make_shared<adaptive_timeout<task_pool>>(loggers_->adaptive_timeout_log, settings_, pool_);
    auto rest_metric_ptr = std::make_shared<rest_metric>();
    rest_client_ =
        std::make_shared<rest_client<http::libcurl_requester>>(loggers_->rest_log, settings_, rest_metric_ptr);
    // Every level from 2 to 14 passes until the embedding program sets another.
    loggers_->root->set_level(qvlog::levels::dbg3);
  } catch (...) {
    // No task of either pool may run while the components built so far are released.
    pool_.stop();
    connector_pool_.stop();
    throw;
  }
}

velinor_impl::~velinor_impl() {
  pool_.stop();
  connector_pool_.stop();
  // Lines written by the components' destructors from here on reach nobody.
  loggers_->root->drop_all_appenders();
  // The members go in reverse order of declaration: the components, the pools, the
  // settings hub, then the loggers.
}

int velinor_impl::check_detect(const std::string& hash, check_detect_result_iface** out) {
  (void)out;
  return guarded_call(log_, "check_detect " + hash, [] { not_built_in("the detects checker"); });
}

int velinor_impl::check_url(const std::string& url, check_url_result_iface** out, bool resolve,
                            const std::string& metadata) {
  (void)out;
  (void)resolve;
  (void)metadata;
  return guarded_call(log_, "check_url " + url, [] { not_built_in("the url checker"); });
}

int velinor_impl::check_url(const std::string& url, addrinfo* addresses, check_url_result_iface** out,
                            const std::string& metadata) {
  if (addresses == nullptr) {
    QVLOG(log_, qvlog::levels::err) << "addrinfo is null";
    return rc::invalid_parameter_error;
  }
  (void)out;
  (void)metadata;
  return guarded_call(log_, "check_url " + url, [] { not_built_in("the url checker"); });
}

int velinor_impl::connect() {
  return guarded_call(log_, "connect", [] { not_built_in("the connector"); });
}

int velinor_impl::async_connect() {
  return guarded_call(log_, "async connect", [] { not_built_in("the connector"); });
}

void velinor_impl::stop() {
  guarded_call(log_, "stop", [] { not_built_in("the connector"); });
}

int velinor_impl::set_log_level(qvlog::level level) {
  loggers_->root->set_level(level);
  QVLOG(log_, qvlog::levels::inf) << "log level is set to " << level;
  return rc::success;
}

int velinor_impl::set_log_mode(qvlog::log_mode mode) {
  return guarded_call(log_, "set_log_mode", [&] {
    loggers_->root->set_log_mode(mode);
    QVLOG(log_, qvlog::levels::inf) << "log mode is set to " << static_cast<int>(mode);
  });
}

int velinor_impl::set_log_callback(log_callback&& callback) {
  std::string pattern;
  {
    // Read before anything is dropped: a failure here leaves the installed handler alone.
    pattern = settings_->get<cloud::settings::LogT>().pattern;
  }
  return set_log_callback(std::move(callback), pattern.c_str());
}

int velinor_impl::set_log_callback(log_callback&& callback, const char* pattern) {
  const std::string layout(utils::check_null(pattern, "log pattern"));
  // From here on the previous handler is no longer called.
  loggers_->root->drop_all_appenders();
  auto appender = std::make_shared<callback_log_appender>(std::move(callback));
  appender->set_format(layout);
  loggers_->root->add_appender(std::move(appender));
  return rc::success;
}

int velinor_impl::reset_log_callback() {
  return guarded_call(log_, "reset_log_callback", [this] { loggers_->root->drop_all_appenders(); });
}

public_settings_iface* velinor_impl::make_public_settings() const {
  return new public_settings(settings_);
}

int velinor_impl::send_payload(payload_type type, const char* name, const char* data, std::uint64_t size) {
  (void)type;
  (void)name;
  return guarded_call(log_, "send_proto_payload", [&] {
    if (size != 0) utils::check_null(data, "payload data");
    not_built_in("the payload sender");
  });
}

int velinor_impl::send_wsc_report(const char*, std::uint32_t) {
  return rc::deprecated;
}

}  // namespace cloud::velkit
