/*
 * Exposes the client to embedding programs as a thin shell over velinor_impl. Entry points reject
 * null pointers with rc::invalid_parameter_error before calling anything. C texts are copied into
 * std::string, and an exception from those copies, or from installing a log handler, becomes
 * rc::internal_error. The constructor sets up OpenSSL and libcurl, builds the implementation and
 * stores the credentials through a temporary settings object. release() destroys the client unless
 * it is called from a log handler.
 */
#include "velinor/velinor.h"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "facade/outside-libraries.h"
#include "facade/velinor-impl.h"
#include "velinor/rc.h"

namespace cloud::velkit {

namespace {

// The handler as the log's callback: the pointer is copied, the handler never freed.
velinor_impl::log_callback wrap(log_handler_iface* handler) {
  return [handler](const char* text, qvlog::level level) { handler->on_log(text, level); };
}

}  // namespace

velinor::velinor(const char* client_id, const char* system_info, client_platforms::Platforms platform, bool beta) {
  // Checked before anything is built: a null text would only fail deep inside the settings.
  if (client_id == nullptr) throw std::invalid_argument("client id pointer is null");
  if (system_info == nullptr) throw std::invalid_argument("system info pointer is null");
  // Runs before the implementation is built, so a failed OpenSSL or libcurl set-up throws before
  // any pool thread starts.
  prepare_outside_libraries();
  impl_ = std::make_unique<velinor_impl>();
  // The credentials go through a public settings object on the shared hub, and it is released on
  // both paths.
  public_settings_iface* credentials = impl_->make_public_settings();
  try {
    // Its code is not looked at: the hub has logged a failure (to nobody yet).
    credentials->set_credentials(client_id, system_info, platform, beta);
  } catch (...) {
    credentials->release();
    // After the rethrow, impl_ is already built and is destroyed as the constructor unwinds.
    throw;
  }
  credentials->release();
}

velinor::~velinor() = default;

int velinor::check_detect(const char* hash, check_detect_result_iface** result) {
  if (hash == nullptr || result == nullptr) return rc::invalid_parameter_error;
  try {
    return impl_->check_detect(hash, result);
  } catch (...) {  // only the copy of the text can fail here
    return rc::internal_error;
  }
}

int velinor::check_url(const char* url, check_url_result_iface** result, bool resolve) {
  // Passes no metadata (null, size 0), which the metadata check accepts.
  return check_url_with_metadata(result, url, nullptr, 0, resolve);
}

int velinor::check_url(const char* url, addrinfo* addresses, check_url_result_iface** result) {
  return check_url_with_metadata(result, url, nullptr, 0, addresses);
}

int velinor::set_log_handler(log_handler_iface* handler) {
  if (handler == nullptr) return rc::invalid_parameter_error;
  try {
    // The pattern comes from the settings' Log.pattern; a throw from wrap, from reading the
    // settings or from the appender becomes rc::internal_error.
    return impl_->set_log_callback(wrap(handler));
  } catch (...) {
    return rc::internal_error;
  }
}

int velinor::reset_log_handler() {
  return impl_->reset_log_callback();
}

int velinor::set_log_level(qvlog::level level) {
  return impl_->set_log_level(level);
}

int velinor::connect() {
  return impl_->connect();
}

int velinor::async_connect() {
  return impl_->async_connect();
}

void velinor::stop() {
  impl_->stop();
}

public_settings_iface* velinor::settings() const {
  try {
    // Only an allocation failure becomes null; any other exception leaves the call.
    return impl_->make_public_settings();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int velinor::send_fb_payload(const char* name, const char* data, std::uint64_t size) {
  // Only name is checked here; velinor_impl refuses a null data with a non-zero size.
  if (name == nullptr) return rc::invalid_parameter_error;
  return impl_->send_payload(payload_type::flatbuffers, name, data, size);
}

int velinor::send_proto_payload(const char* name, const char* data, std::uint64_t size) {
  if (name == nullptr) return rc::invalid_parameter_error;
  return impl_->send_payload(payload_type::protobuf, name, data, size);
}

int velinor::send_wsc_report(const char* text, std::uint32_t number) {
  return impl_->send_wsc_report(text, number);
}

void velinor::release() {
  // From inside a log handler the client stays: its destruction would wait for the
  // delivery that is calling it.
  if (impl_->refused_in_log_handler("release")) return;
  // Nothing after delete this may touch a member; destroying impl_ closes the channel and joins
  // both pools before this returns.
  delete this;
}

int velinor::set_log_handler_ex(log_handler_iface* handler, const char* pattern) {
  if (handler == nullptr || pattern == nullptr) return rc::invalid_parameter_error;
  try {
    return impl_->set_log_callback(wrap(handler), pattern);
  } catch (...) {
    return rc::internal_error;
  }
}

int velinor::set_log_mode(qvlog::log_mode mode) {
  return impl_->set_log_mode(mode);
}

int velinor::check_url_with_metadata(check_url_result_iface** result, const char* url, const char* metadata,
                                     std::uint64_t metadata_size, bool resolve) {
  // A null metadata is valid only with size 0: (nullptr, 0) passes, while (nullptr, 5) answers
  // rc::invalid_parameter_error.
  if (url == nullptr || result == nullptr || (metadata == nullptr && metadata_size != 0))
    return rc::invalid_parameter_error;
  try {
    // Size 0 skips the copy, so a null metadata is never read.
    const std::string extra = metadata_size == 0 ? std::string() : std::string(metadata, metadata_size);
    return impl_->check_url(url, result, resolve, extra);
  } catch (...) {  // only the copies of the texts can fail here
    return rc::internal_error;
  }
}

int velinor::check_url_with_metadata(check_url_result_iface** result, const char* url, const char* metadata,
                                     std::uint64_t metadata_size, addrinfo* addresses) {
  if (url == nullptr || result == nullptr || (metadata == nullptr && metadata_size != 0))
    return rc::invalid_parameter_error;
  try {
    const std::string extra = metadata_size == 0 ? std::string() : std::string(metadata, metadata_size);
    // addresses is not checked here: velinor_impl refuses a null list and logs it.
    return impl_->check_url(url, addresses, result, extra);
  } catch (...) {
    return rc::internal_error;
  }
}

int velinor::check_url_cached(const char* url, check_url_result_iface** result) {
  if (url == nullptr || result == nullptr) return rc::invalid_parameter_error;
  // No try is needed here: both cached look-ups of velinor_impl are noexcept and report any
  // failure as rc::not_cached.
  return impl_->check_url_cached(url, result);
}

int velinor::check_detect_cached(const char* hash, check_detect_result_iface** result) {
  if (hash == nullptr || result == nullptr) return rc::invalid_parameter_error;
  return impl_->check_detect_cached(hash, result);
}

int velinor::check_tls_material() {
  return impl_->check_tls_material();
}

}  // namespace cloud::velkit
