#include "rest-client/libcurl-wrapper/easy-handle.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/exceptions.h"
#include "common/utils.h"
#include "idl/servant_protocol.pb.h"
#include "qvlog/level.h"
#include "qvlog/log.h"
#include "rest-client/libcurl-wrapper/redaction.h"
#include "rest-client/ssl_context.h"

namespace cloud::velkit {

template <>
void handle_error<CURLcode>(CURLcode code, const std::string& context) {
  if (code == CURLE_OK) return;
  if (code == CURLE_OPERATION_TIMEDOUT) throw libcurl_timeout_exceeded_exception();
  throw rest_error(std::string("curl error: ") + curl_easy_strerror(code) + "(" + context + ")");
}

template <>
void handle_error<CURLMcode>(CURLMcode code, const std::string& /*context*/) {
  if (code == CURLM_OK) return;
  throw rest_error(std::string("curl multi error: ") + curl_multi_strerror(code));
}

namespace {

// libcurl reads a time-out of 0 as "none": the shortest limit it can be given is 1 ms.
long transfer_timeout_ms(std::int64_t timeout) {
  return static_cast<long>(std::clamp<std::int64_t>(timeout, 1, std::numeric_limits<long>::max()));
}

template <typename Handle, typename Option, typename Value>
void set_option(Handle& handle, Option option, Value value) {
  handle_error<CURLcode>(curl_easy_setopt(handle.get_impl(), option, value), "");
}

}  // namespace

template <typename Traits>
easy_handle<Traits>::easy_handle(const qvlog::sublogger& logger)
    : logger_(&logger), easy_handle_impl_ptr_(Traits::init()) {}

template <typename Traits>
typename easy_handle<Traits>::handle_type* easy_handle<Traits>::get_impl() const {
  if (!easy_handle_impl_ptr_) throw std::runtime_error("easy_handle_impl_ptr_ is null");
  return easy_handle_impl_ptr_.get();
}

template <typename Traits>
std::string easy_handle<Traits>::error_text() const {
  return std::string(error_buffer_.c_str());
}

template <typename Traits>
void easy_handle<Traits>::prepare_resend(std::int64_t timeout_ms, bool fresh_connection) {
  body_.clear();
  header_text_.clear();
  trace_data_in_.clear();
  std::fill(error_buffer_.begin(), error_buffer_.end(), '\0');
  // Set either way: a transfer that had a connection of its own before shares one now.
  set_option(*this, CURLOPT_FRESH_CONNECT, fresh_connection ? 1L : 0L);
  set_option(*this, CURLOPT_TIMEOUT_MS, transfer_timeout_ms(timeout_ms));
}

template <typename Traits>
time_stat easy_handle<Traits>::get_time_stat() const {
  time_stat stat;
  const auto read = [this](CURLINFO info, std::int64_t& field) {
    curl_off_t value = 0;
    handle_error<CURLcode>(curl_easy_getinfo(get_impl(), info, &value), "");
    field = value;
  };
  read(CURLINFO_NAMELOOKUP_TIME_T, stat.namelookup);
  read(CURLINFO_CONNECT_TIME_T, stat.connect);
  read(CURLINFO_APPCONNECT_TIME_T, stat.appconnect);
  read(CURLINFO_PRETRANSFER_TIME_T, stat.pretransfer);
  read(CURLINFO_STARTTRANSFER_TIME_T, stat.starttransfer);
  read(CURLINFO_TOTAL_TIME_T, stat.total);
  read(CURLINFO_REDIRECT_TIME_T, stat.redirect);
  return stat;
}

template <typename Traits>
std::size_t easy_handle<Traits>::write_body_callback(void* data, std::size_t size, std::size_t nmemb, void* handle) {
  auto& self = *static_cast<easy_handle*>(handle);
  const std::size_t n = size * nmemb;
  if (n > max_reply_body_size - self.body_.size()) {
    self.refusal_ = "reply body over the limit of " + std::to_string(max_reply_body_size) + " bytes";
    return 0;
  }
  self.body_.append(static_cast<const char*>(data), n);
  // The reply of a login carries the new bearer token.
  QVLOG(*self.logger_, qvlog::levels::dbg3)
      << "Msg body received, size: " << self.body_.size() << ", body:" << redaction::redact_token_value(self.body_);
  return n;
}

template <typename Traits>
std::size_t easy_handle<Traits>::write_header_callback(void* data, std::size_t size, std::size_t nmemb, void* handle) {
  auto& self = *static_cast<easy_handle*>(handle);
  const std::size_t n = size * nmemb;
  if (n > max_reply_header_size - self.header_text_.size()) {
    self.refusal_ = "reply headers over the limit of " + std::to_string(max_reply_header_size) + " bytes";
    return 0;
  }
  self.header_text_.append(static_cast<const char*>(data), n);
  QVLOG(*self.logger_, qvlog::levels::dbg3) << "Msg header received, size: " << self.header_text_.size()
                                            << ", body:" << redaction::redact_authorization(self.header_text_);
  return n;
}

template <typename Traits>
int easy_handle<Traits>::curl_trace(handle_type* /*curl*/, curl_infotype type, char* data, std::size_t size,
                                    void* handle) {
  auto& self = *static_cast<easy_handle*>(handle);
  const qvlog::sublogger& log = *self.logger_;
  if (!log.is_logged(qvlog::levels::dbg3)) return 0;
  // Header lines and information texts may show the Authorization header, a login reply's
  // data the new token: neither reaches the log, not even in Base64.
  std::string text;
  if (type == CURLINFO_DATA_IN) {
    // The token may come split over two chunks, each harmless alone: redact all the data
    // received so far and show what this chunk adds to it.
    const std::string before = redaction::redact_secrets(self.trace_data_in_);
    self.trace_data_in_.append(data, size);
    std::string after = redaction::redact_secrets(self.trace_data_in_);
    text = after.starts_with(before) ? after.substr(before.size()) : std::move(after);
  } else {
    text = redaction::redact_secrets(std::string(data, size));
  }
  std::string prefix;
  switch (type) {
    case CURLINFO_TEXT:
      QVLOG(log, qvlog::levels::dbg3) << "== Info: " << text;
      return 0;
    case CURLINFO_HEADER_IN:
      prefix = "<= Curl Recv header:";
      break;
    case CURLINFO_HEADER_OUT:
      prefix = "=> Curl Send header:";
      break;
    case CURLINFO_DATA_IN:
      prefix = "<= Curl Recv data:";
      break;
    case CURLINFO_DATA_OUT:
      prefix = "=> Curl Send data:";
      break;
    case CURLINFO_SSL_DATA_IN:
      prefix = "<= Curl Recv SSL data:";
      break;
    case CURLINFO_SSL_DATA_OUT:
      prefix = "=> Curl Send SSL data:";
      break;
    case CURLINFO_END:
      return 0;
    default:
      prefix = "Curl unknown log type(" + std::to_string(static_cast<int>(type)) + ")";
      break;
  }
  std::string encoded;
  try {
    encoded = utils::encode_base64(text);
  } catch (const std::exception& e) {
    QVLOG(log, qvlog::levels::dbg3) << "failed to encode msg because of: " << e.what();
  } catch (...) {
    QVLOG(log, qvlog::levels::dbg3) << "failed to encode msg because of unknown error";
  }
  QVLOG(log, qvlog::levels::dbg3) << prefix << " " << encoded;
  return 0;
}

namespace {

// The fingerprint for the log: its first two characters, the rest masked.
std::string masked(const std::string& fingerprint) {
  std::string out = fingerprint;
  for (std::size_t i = 2; i < out.size(); ++i)
    out[i] = '*';
  return out;
}

}  // namespace

template <typename Traits>
CURLcode easy_handle<Traits>::sslctx_function(CURL* /*curl*/, void* ssl_ctx, void* data) {
  static const std::uint32_t client_ssl_fingerprint_extnum =
      servant_protocol::client_ssl_fingerprint_extension::default_instance().extnum();
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const auto* material = static_cast<const ssl_context*>(data);
  const qvlog::sublogger& log = material->logger();
  try {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    material->for_each_ca_certificate([&](X509* cert) {
      if (X509_STORE_add_cert(store, cert) != 1) {
        ERR_clear_error();
        QVLOG(log, qvlog::levels::err) << "error adding certificate";
      }
    });
    // The pair as the material's loading judged it, each use call's result checked: a
    // context of libcurl's that judges otherwise (a stricter security level) fails every
    // transfer, and the line says why.
    if (auto refused = tls_read::use_client_pair(ctx, material->client_certificate(), material->client_key(),
                                                 material->certificate_name(), material->key_name())) {
      QVLOG(log, qvlog::levels::err) << (refused->mismatch ? "client's certificate and key don't match: " : "")
                                     << refused->problem;
      return CURLE_SSL_CERTPROBLEM;
    }

    const int added = SSL_CTX_add_custom_ext(ctx, client_ssl_fingerprint_extnum, SSL_EXT_CLIENT_HELLO,
                                             add_client_fingerprint_ext_cb, nullptr, data, nullptr, nullptr);
    if (added != 1) {
      ERR_clear_error();
      QVLOG(log, qvlog::levels::err) << "SSL_CTX_add_custom_ext() failed: " << added << ", try to connect anyway";
    }
    return CURLE_OK;
  } catch (...) {
    // Only a failing log line can throw here; libcurl must not see an exception.
    return CURLE_SSL_CERTPROBLEM;
  }
}

template <typename Traits>
int easy_handle<Traits>::add_client_fingerprint_ext_cb(::SSL* /*ssl*/, unsigned int ext_type, unsigned int /*context*/,
                                                       const unsigned char** out, std::size_t* outlen, X509* /*x*/,
                                                       std::size_t /*chainidx*/, int* /*al*/, void* add_arg) {
  static const std::uint32_t cert_version_ext_num =
      servant_protocol::client_ssl_fingerprint_extension::default_instance().extnum();
  if (ext_type != cert_version_ext_num) return 0;
  const auto* material = static_cast<const ssl_context*>(add_arg);
  try {
    QVLOG(material->logger(), qvlog::levels::dbg)
        << "Use fingerprint " << masked(material->fingerprint()) << " for client ssl hello";
  } catch (...) {
    // The extension goes out even when its log line cannot be written.
  }
  *out = reinterpret_cast<const unsigned char*>(material->fingerprint().c_str());
  *outlen = std::strlen(material->fingerprint().c_str());
  return 1;
}

template <typename EasyHandle>
std::shared_ptr<EasyHandle> easy_handle_factory<EasyHandle>::create(const qvlog::sublogger& logger,
                                                                    libcurl_request& request, ssl_context& ssl) {
  auto handle = std::make_shared<EasyHandle>(logger);
  EasyHandle* self = handle.get();
  set_option(*self, CURLOPT_WRITEFUNCTION, &EasyHandle::write_body_callback);
  set_option(*self, CURLOPT_WRITEDATA, static_cast<void*>(self));
  set_option(*self, CURLOPT_HEADERFUNCTION, &EasyHandle::write_header_callback);
  set_option(*self, CURLOPT_HEADERDATA, static_cast<void*>(self));
  self->error_buffer_.assign(CURL_ERROR_SIZE, '\0');
  set_option(*self, CURLOPT_ERRORBUFFER, self->error_buffer_.data());
  self->url_ = request.url + request.path;
  set_option(*self, CURLOPT_URL, self->url_.c_str());
  // The bearer token never travels in the clear: libcurl itself refuses any other scheme,
  // whatever URL reaches it (redirects are not followed, and would be refused alike).
  set_option(*self, CURLOPT_PROTOCOLS_STR, "https");
  set_option(*self, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set_option(*self, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2: the name in the certificate must match the host (1 is an old alias of 2).
  set_option(*self, CURLOPT_SSL_VERIFYHOST, 2L);
  // No CA file or directory of the system: only the CAs the TLS callback installs.
  set_option(*self, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set_option(*self, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set_option(*self, CURLOPT_SSLCERTTYPE, "PEM");
  set_option(*self, CURLOPT_SSL_CTX_FUNCTION, &EasyHandle::sslctx_function);
  set_option(*self, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&ssl));
  set_option(*self, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Concurrent transfers to one endpoint share its HTTP/2 connection: a transfer that finds
  // the connection still in its handshake waits for it instead of opening another.
  set_option(*self, CURLOPT_PIPEWAIT, 1L);
  set_option(*self, CURLOPT_TIMEOUT_MS, transfer_timeout_ms(request.timeout));
  self->header_list_ = std::move(request.header_list);
  set_option(*self, CURLOPT_HTTPHEADER, self->header_list_.get());
  // The size first: the body may hold NUL bytes.
  set_option(*self, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  set_option(*self, CURLOPT_COPYPOSTFIELDS, request.body.data());
  // Without it libcurl switches the process's SIGPIPE disposition off and back on around
  // every call for every transfer, from the worker thread while other threads run (its own
  // advice for threaded programs is to set it). The requester's SIGPIPE handler already keeps
  // a closed connection from ending the process; the resolver is threaded, so no alarm is
  // needed for name look-up time-outs.
  set_option(*self, CURLOPT_NOSIGNAL, 1L);
  // A name look-up runs on a thread of libcurl's own, which removing the transfer would join:
  // a stop would then wait for a name server that does not answer. With this the look-up's
  // thread is left to end on its own (its result unused) and the stop does not wait.
  set_option(*self, CURLOPT_QUICK_EXIT, 1L);
  if (logger.is_logged(qvlog::levels::dbg3)) {
    set_option(*self, CURLOPT_VERBOSE, 1L);
    set_option(*self, CURLOPT_DEBUGFUNCTION, &EasyHandle::curl_trace);
    set_option(*self, CURLOPT_DEBUGDATA, static_cast<void*>(self));
  }
  return handle;
}

template class easy_handle<libcurl_easy_handle_traits>;
template class easy_handle_factory<easy_handle<libcurl_easy_handle_traits>>;

}  // namespace cloud::velkit
