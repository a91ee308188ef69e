// One transfer (`session`: the request record with its easy handle) and the libcurl multi
// handle that drives up to a requester's limit of them at once. Only the requester's worker
// thread calls into the multi handle; `mutex_` guards the registered sessions and each
// completion pass. A registered transfer is always removed from libcurl before it is freed.
// A transfer lost with its connection before any answer came (a server rotating its
// connections, a dropped connection) is sent once more; the transfers lost with one
// connection share one new connection.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "metrics/rest-metric.h"
#include "rest-client/libcurl-wrapper/easy-handle.h"

namespace cloud::velkit {

struct libcurl_multi_handle_traits {
  using handle_type = CURLM;
  static CURLM* init() { return curl_multi_init(); }
  static void cleanup(CURLM* multi) { curl_multi_cleanup(multi); }
  static CURLMcode set_multiplex(CURLM* multi) {
    return curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  }
  static CURLMcode add_handle(CURLM* multi, CURL* easy) { return curl_multi_add_handle(multi, easy); }
  static CURLMcode remove_handle(CURLM* multi, CURL* easy) { return curl_multi_remove_handle(multi, easy); }
  static CURLMcode perform(CURLM* multi, int* running) { return curl_multi_perform(multi, running); }
  static CURLMcode wait(CURLM* multi, int timeout_ms) {
    return curl_multi_wait(multi, nullptr, 0, timeout_ms, nullptr);
  }
  static CURLMsg* info_read(CURLM* multi, int* left) { return curl_multi_info_read(multi, left); }
};

// A transfer: moved, never copied. The easy handle goes first when it is destroyed; a
// promise never fulfilled then reports std::future_errc::broken_promise. `started` is when
// the sender handed it over, the start of its time-out; `resent` whether it was sent again.
template <typename EasyHandle>
struct session {
  libcurl_request request;
  std::shared_ptr<EasyHandle> handle;
  std::chrono::steady_clock::time_point started{};
  bool resent = false;
};

using libcurl_session = session<easy_handle<libcurl_easy_handle_traits>>;

template <typename Traits>
class multi_handle {
 public:
  using handle_type = typename Traits::handle_type;
  using session_type = libcurl_session;

  explicit multi_handle(std::shared_ptr<rest_metric> metric)
      : multi_handle_impl_ptr_(Traits::init()), metric_(std::move(metric)) {}
  multi_handle(const multi_handle&) = delete;
  multi_handle& operator=(const multi_handle&) = delete;

  // The sessions still registered break their promises; each is removed from libcurl first.
  ~multi_handle() {
    metric_.reset();
    std::lock_guard lock(mutex_);
    if (multi_handle_impl_ptr_) {
      for (auto& [easy, s] : sessions_)
        Traits::remove_handle(multi_handle_impl_ptr_.get(), s.handle->get_impl());
    }
    sessions_.clear();
  }

  // Throws std::runtime_error "easy_handle_impl_ptr_ is null" when there is no handle.
  handle_type* get_impl() const {
    if (!multi_handle_impl_ptr_) throw std::runtime_error("easy_handle_impl_ptr_ is null");
    return multi_handle_impl_ptr_.get();
  }

  void set_multiplex() { handle_error<CURLMcode>(Traits::set_multiplex(get_impl()), ""); }

  // Registers the transfer and lets libcurl start it. The session is registered before the
  // first perform, so a transfer that fails at once is completed like any other. On an
  // exception the transfer is unregistered again and the session is left to the caller.
  void add(session_type&& s) {
    CURL* easy = s.handle->get_impl();
    handle_error<CURLMcode>(Traits::add_handle(get_impl(), easy), "");
    try {
      {
        std::lock_guard lock(mutex_);
        sessions_.emplace(easy, std::move(s));
      }
      perform();
    } catch (...) {
      std::lock_guard lock(mutex_);
      Traits::remove_handle(get_impl(), easy);
      if (const auto found = sessions_.find(easy); found != sessions_.end()) {
        s = std::move(found->second);
        sessions_.erase(found);
      }
      throw;
    }
  }

  // Frees the transfers finished since the last call. The worker calls it once the next
  // transfer is on its way (the sender is waiting for the network then) or after an idle wait.
  void release_finished() {
    std::vector<session_type> finished;
    {
      std::lock_guard lock(mutex_);
      finished.swap(retired_);
    }
  }

  void perform() { handle_error<CURLMcode>(Traits::perform(get_impl(), &running_handles_), ""); }
  void wait(int milliseconds) { handle_error<CURLMcode>(Traits::wait(get_impl(), milliseconds), ""); }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
  }

  // Ends every registered transfer with `failure`: each is removed from libcurl under the
  // lock, then answered (outside it) and freed. What a requester's stop does with the
  // transfers it does not wait for.
  void fail_all(const std::exception_ptr& failure) noexcept {
    std::map<const void*, session_type> ended;
    {
      std::lock_guard lock(mutex_);
      if (multi_handle_impl_ptr_) {
        // A failed removal changes nothing: the transfer is freed with its easy handle.
        for (auto& [easy, s] : sessions_)
          Traits::remove_handle(multi_handle_impl_ptr_.get(), s.handle->get_impl());
      }
      ended.swap(sessions_);
    }
    for (auto& [easy, s] : ended) {
      try {
        s.request.promise.set_exception(failure);
      } catch (...) {
      }
    }
  }

  // force false: completes every finished transfer (its answer or its failure into the
  // promise, then removed and freed). force true: fails every registered transfer with
  // std::runtime_error "force clean".
  void clean_up(bool force) {
    std::lock_guard lock(mutex_);
    if (force) {
      for (auto& [easy, s] : sessions_) {
        s.request.promise.set_exception(std::make_exception_ptr(std::runtime_error("force clean")));
        handle_error<CURLMcode>(Traits::remove_handle(get_impl(), s.handle->get_impl()), "");
      }
      sessions_.clear();
      return;
    }
    int left = 0;
    while (CURLMsg* msg = Traits::info_read(get_impl(), &left)) {
      if (msg->msg != CURLMSG_DONE) break;
      const auto found = sessions_.find(msg->easy_handle);
      if (found == sessions_.end()) continue;
      if (resend(found, msg->data.result)) continue;
      complete(found->second, msg->data.result);
      handle_error<CURLMcode>(Traits::remove_handle(get_impl(), found->second.handle->get_impl()), "");
      retire(found);
    }
  }

 private:
  // Whether libcurl's code says the connection failed the transfer (ended, reset the stream,
  // broke off), as happens when a server ends a connection with streams still on their way.
  static bool connection_failure(CURLcode code) {
    switch (code) {
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
        return true;
      default:
        return false;
    }
  }

  using registered = typename std::map<const void*, session_type>::iterator;

  // Unregisters a transfer already removed from libcurl. Freeing it right after its answer
  // is delivered is on the sender's path: the sender frees the answer and makes its next
  // easy handle while the worker frees this one, and both contend for the allocator's locks.
  // Kept until release_finished; freed here only when there is no room to keep it.
  void retire(registered found) {
    try {
      retired_.push_back(std::move(found->second));
    } catch (const std::bad_alloc&) {
    }
    sessions_.erase(found);
  }

  // A transfer that its connection failed before any of its answer came is sent once more,
  // on a new connection, with what is left of its time-out: the server has not answered it
  // and, for a stream above a GOAWAY's last stream, never saw it. The failed attempt counts
  // as a curl error. True when the transfer is taken care of: registered again or, when that
  // fails, answered with the failure and unregistered. False (complete the transfer as it
  // ended) for any other failure, a second failure or no time left.
  //
  // A connection that ended (GOAWAY, dropped, broken) is gone from libcurl's cache: the
  // resends of all its lost streams wait for the first new connection to the endpoint and
  // share it (the transfers wait for a connection that can multiplex rather than open
  // their own), instead of one TLS handshake each toward a service that is rotating. Only a
  // reset stream, whose connection is still open, asks for a connection of its own.
  bool resend(registered found, CURLcode code) {
    session_type& s = found->second;
    auto& easy = *s.handle;
    if (s.resent || !connection_failure(code) || !easy.header_text().empty() || !easy.body().empty()) return false;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s.started);
    if (s.request.timeout - elapsed.count() < 1) return false;
    const std::int64_t left = s.request.timeout - elapsed.count();
    CURL* handle = easy.get_impl();
    handle_error<CURLMcode>(Traits::remove_handle(get_impl(), handle), "");
    try {
      metric_->inc_curl_error(s.request.url, s.request.path, code, easy.error_text());
      easy.prepare_resend(left, code == CURLE_HTTP2_STREAM);
      handle_error<CURLMcode>(Traits::add_handle(get_impl(), handle), "");
    } catch (...) {
      s.request.promise.set_exception(std::current_exception());
      retire(found);
      return true;
    }
    s.resent = true;
    return true;
  }

  void complete(session_type& s, CURLcode code) {
    try {
      const auto& easy = *s.handle;
      if (code != CURLE_OK) {
        // A reply over its bounds names the bound rather than libcurl's write failure.
        const std::string text = easy.refusal().empty() ? easy.error_text() : easy.refusal();
        metric_->inc_curl_error(s.request.url, s.request.path, code, text);
        handle_error<CURLcode>(code, text);
      }
      metric_->add_time_stat(s.request.url, s.request.path, easy.get_time_stat());
      libcurl_response response{easy.body(), easy.header_text(), 0};
      handle_error<CURLcode>(curl_easy_getinfo(easy.get_impl(), CURLINFO_RESPONSE_CODE, &response.status), "");
      s.request.promise.set_value(std::move(response));
    } catch (...) {
      s.request.promise.set_exception(std::current_exception());
    }
  }

  struct cleanup {
    void operator()(handle_type* multi) const { Traits::cleanup(multi); }
  };

  int running_handles_ = 0;  // written by libcurl, read by nothing
  std::unique_ptr<handle_type, cleanup> multi_handle_impl_ptr_;
  mutable std::mutex mutex_;
  std::map<const void*, session_type> sessions_;  // guarded by mutex_; keyed by the libcurl easy handle
  std::shared_ptr<rest_metric> metric_;
  std::vector<session_type> retired_;  // guarded by mutex_; finished, removed from libcurl, not yet freed
};

}  // namespace cloud::velkit
