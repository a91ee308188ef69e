// The transfer level of the REST transport: the request and answer records of one HTTP
// transfer, the request header list, one libcurl easy handle per transfer with the buffers
// that collect the answer, and the factory that sets every libcurl option of a transfer.
// An easy handle is configured on the sending thread and afterwards touched only by the
// requester's worker thread; it has no lock. Transfers speak HTTPS only. The write callbacks
// refuse only what goes beyond the per-transfer bounds on a reply's body and headers.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/exceptions.h"
#include "metrics/time-stat.h"
#include "qvlog/sink.h"

namespace cloud::velkit {

class ssl_context;

struct libcurl_headers_traits {
  using list_type = curl_slist;
  static curl_slist* append(curl_slist* list, const char* line) { return curl_slist_append(list, line); }
  static void free_all(curl_slist* list) { curl_slist_free_all(list); }
};

struct libcurl_easy_handle_traits {
  using handle_type = CURL;
  static CURL* init() { return curl_easy_init(); }
  static void cleanup(CURL* handle) { curl_easy_cleanup(handle); }
};

// An owned list of request header lines ("name: value"), in the order they were added.
// Movable, not copyable; a moved-from list is empty.
template <typename Traits>
class headers {
 public:
  using list_type = typename Traits::list_type;

  headers() = default;
  headers(headers&&) noexcept = default;
  headers& operator=(headers&&) noexcept = default;

  // Appends "<name>: <value>"; repeated names give repeated lines. Throws std::bad_alloc
  // when libcurl cannot copy the line (the list keeps its earlier lines).
  void add_header(std::string_view name, std::string_view value) {
    std::string line;
    line.reserve(name.size() + 2 + value.size());
    line.append(name).append(": ").append(value);
    list_type* appended = Traits::append(list_.get(), line.c_str());
    if (appended == nullptr) throw std::bad_alloc();
    list_.release();
    list_.reset(appended);
  }

  list_type* get() const { return list_.get(); }
  bool empty() const { return list_ == nullptr; }

 private:
  struct free_all {
    void operator()(list_type* list) const { Traits::free_all(list); }
  };
  std::unique_ptr<list_type, free_all> list_;
};

// What a transfer answered; delivered through libcurl_request::promise.
struct libcurl_response {
  std::string body;
  std::string header_text;  // status line and header lines, each with its CR LF
  long status = 0;
};

// Where the outcome of one transfer goes, exactly once: either into a std::promise whose
// future the sender waits on (the default form), or to a receiver called on the thread that
// ends the transfer (the requester's worker, or whichever thread lets the transfer go unsent),
// so that the sender is woken by the receiver itself and nothing waits in between. Either way
// an outcome never given when the transfer is dropped reports std::future_errc::broken_promise.
// Moved, never copied; a moved-from reply gives nothing.
class transfer_reply {
 public:
  class receiver {
   public:
    virtual ~receiver() = default;
    // Called once, from any thread; must not throw and must not call back into the requester.
    virtual void on_reply(libcurl_response&& response) noexcept = 0;
    virtual void on_failure(std::exception_ptr failure) noexcept = 0;
  };

  transfer_reply() : promise_(std::in_place) {}
  explicit transfer_reply(std::shared_ptr<receiver> to) : receiver_(std::move(to)) {}
  transfer_reply(transfer_reply&& other) noexcept
      : promise_(std::move(other.promise_)), receiver_(std::move(other.receiver_)) {
    other.promise_.reset();
  }
  transfer_reply& operator=(transfer_reply&& other) noexcept {
    transfer_reply old(std::move(*this));
    promise_ = std::move(other.promise_);
    other.promise_.reset();
    receiver_ = std::move(other.receiver_);
    return *this;
  }
  ~transfer_reply() {
    if (receiver_) {
      receiver_->on_failure(std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
    }
  }

  // The promise form only; the receiver form throws std::future_error (no state).
  std::future<libcurl_response> get_future() {
    if (!promise_) throw std::future_error(std::future_errc::no_state);
    return promise_->get_future();
  }
  void set_value(libcurl_response&& response) {
    if (const auto to = std::exchange(receiver_, nullptr)) return to->on_reply(std::move(response));
    if (!promise_) throw std::future_error(std::future_errc::no_state);
    promise_->set_value(std::move(response));
  }
  void set_exception(std::exception_ptr failure) {
    if (const auto to = std::exchange(receiver_, nullptr)) return to->on_failure(std::move(failure));
    if (!promise_) throw std::future_error(std::future_errc::no_state);
    promise_->set_exception(std::move(failure));
  }

 private:
  std::optional<std::promise<libcurl_response>> promise_;
  std::shared_ptr<receiver> receiver_;
};

// The outcome of a transfer that the requester's stop ended before its answer came: a caller
// still waiting meets a REST failure ("rest client stopped"); one that gave up drops it
// without an error line. Internal to the library: the facade sees a rest_error.
class transfer_stopped_error : public rest_error {
 public:
  transfer_stopped_error() : rest_error("rest client stopped") {}
};

// One transfer as the REST client hands it to the requester. Moved, never copied.
struct libcurl_request {
  std::string url;   // the endpoint: scheme, host and port
  std::string path;  // appended to `url` as it is: "/ver1/checkURL"
  std::string method;
  headers<libcurl_headers_traits> header_list;
  std::string body;
  transfer_reply promise;
  // The whole transfer's limit and the longest wait for room in a full queue. libcurl reads
  // 0 as "no limit", so anything below 1 ms is sent as 1 ms.
  std::int64_t timeout = 0;
};

// Returns on success; otherwise throws libcurl_timeout_exceeded_exception for code 28 and
// rest_error "curl error: <libcurl text>(<context>)" / "curl multi error: <text>".
template <typename Code>
void handle_error(Code code, const std::string& context);
template <>
void handle_error<CURLcode>(CURLcode code, const std::string& context);
template <>
void handle_error<CURLMcode>(CURLMcode code, const std::string& context);

template <typename EasyHandle>
class easy_handle_factory;

// The most one transfer may receive: the body (well above the largest settings document)
// and the header section. Beyond either, the transfer fails with a rest_error that names
// the bound.
inline constexpr std::size_t max_reply_body_size = 16 * 1024 * 1024;
inline constexpr std::size_t max_reply_header_size = 256 * 1024;

template <typename Traits>
class easy_handle {
 public:
  using handle_type = typename Traits::handle_type;

  explicit easy_handle(const qvlog::sublogger& logger);
  easy_handle(const easy_handle&) = delete;
  easy_handle& operator=(const easy_handle&) = delete;

  // Throws std::runtime_error "easy_handle_impl_ptr_ is null" when there is no handle.
  handle_type* get_impl() const;
  // The timings of the finished transfer; the exceptions of handle_error<CURLcode>.
  time_stat get_time_stat() const;

  const std::string& url() const { return url_; }
  const std::string& body() const { return body_; }
  const std::string& header_text() const { return header_text_; }
  // libcurl's text of the failure (up to the buffer's first NUL).
  std::string error_text() const;
  // Why a write callback refused the reply ("reply body over the limit of N bytes"), or
  // empty; libcurl then ends the transfer with CURLE_WRITE_ERROR.
  const std::string& refusal() const { return refusal_; }
  const headers<libcurl_headers_traits>& header_list() const { return header_list_; }

  // Readies the handle, removed from its multi handle after a failed transfer, to send its
  // request again: the received data and the error text are cleared and the transfer is
  // limited to `timeout_ms` (below 1 ms: 1 ms). With `fresh_connection` it goes over a new
  // connection of its own even when the one it failed on is still open; otherwise it takes
  // (or waits for) a connection as any transfer does, also after an earlier resend with
  // `fresh_connection`. Throws the exceptions of handle_error.
  void prepare_resend(std::int64_t timeout_ms, bool fresh_connection);

  static std::size_t write_body_callback(void* data, std::size_t size, std::size_t nmemb, void* handle);
  static std::size_t write_header_callback(void* data, std::size_t size, std::size_t nmemb, void* handle);
  static int curl_trace(handle_type* curl, curl_infotype type, char* data, std::size_t size, void* handle);

  // libcurl's CURLOPT_SSL_CTX_FUNCTION, with the requester's ssl_context as its data: trusts
  // the CA certificates, installs the client certificate and key and registers the
  // fingerprint extension. CURLE_OK, or CURLE_SSL_CERTPROBLEM when the context refuses the
  // certificate and key (tls_read::use_client_pair), with an error line that names why:
  // "client's certificate and key don't match: " and the names of both for a key of another
  // pair, what is wrong otherwise (a key too small for the context's security level). Never
  // throws.
  static CURLcode sslctx_function(CURL* curl, void* ssl_ctx, void* data);
  // OpenSSL's add callback of the fingerprint extension; add_arg is the ssl_context. Adds
  // the fingerprint up to its first NUL for extension 60001, nothing for any other type.
  static int add_client_fingerprint_ext_cb(::SSL* ssl, unsigned int ext_type, unsigned int context,
                                           const unsigned char** out, std::size_t* outlen, X509* x,
                                           std::size_t chainidx, int* al, void* add_arg);

 private:
  friend class easy_handle_factory<easy_handle>;

  struct cleanup {
    void operator()(handle_type* handle) const { Traits::cleanup(handle); }
  };

  // Members are destroyed bottom-up: the libcurl handle goes first, so libcurl never holds
  // a pointer to the header list or the error buffer once they are freed.
  const qvlog::sublogger* logger_;
  std::string url_;
  headers<libcurl_headers_traits> header_list_;
  std::string body_;
  std::string header_text_;
  std::string error_buffer_;
  std::string refusal_;
  // The data the trace has shown as received so far: a token split over chunks is redacted
  // as a whole. Filled only while the trace is on.
  std::string trace_data_in_;
  std::unique_ptr<handle_type, cleanup> easy_handle_impl_ptr_;
};

template <typename EasyHandle>
class easy_handle_factory {
 public:
  // A handle with every option of the transfer set: HTTPS only (redirects too), HTTP/2
  // multiplexed on a connection the transfer waits for rather than opening another. Takes the request's header list
  // (the request's list is empty afterwards) and leaves its other fields as they were. The trace is installed only when
  // level 14 is logged now. Throws the exceptions of handle_error and get_impl; nothing of a half-made handle survives.
  std::shared_ptr<EasyHandle> create(const qvlog::sublogger& logger, libcurl_request& request, ssl_context& ssl);
};

extern template class easy_handle<libcurl_easy_handle_traits>;
extern template class easy_handle_factory<easy_handle<libcurl_easy_handle_traits>>;

}  // namespace cloud::velkit
