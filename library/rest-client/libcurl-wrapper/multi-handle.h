// One transfer (`session`: the request record with its easy handle) and the libcurl multi
// handle that drives up to a requester's limit of them at once. Only the requester's worker
// thread calls into the multi handle; `mutex_` guards the registered sessions and each
// completion pass. A registered transfer is always removed from libcurl before it is freed.
// A transfer lost with its connection before any answer came (a server rotating its
// connections, a dropped connection) is sent again, after a further loss too, within bounds
// on its sends; the transfers lost with one connection share one new connection.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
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
// the sender handed it over, the start of its time-out; the multi handle keeps the rest.
template <typename EasyHandle>
struct session {
  libcurl_request request;
  std::shared_ptr<EasyHandle> handle;
  std::chrono::steady_clock::time_point started{};
  unsigned sends = 0;             // the times it went out
  unsigned unanswered_sends = 0;  // of those, the ones lost while the service answered nothing
  bool reset_resent = false;      // sent again after a reset stream
  // The multi handle's count of answers when it went out last and the time before.
  std::uint64_t answers_at_send = 0;
  std::uint64_t answers_at_previous_send = 0;
};

using libcurl_session = session<easy_handle<libcurl_easy_handle_traits>>;

template <typename Traits>
class multi_handle {
 public:
  using handle_type = typename Traits::handle_type;
  using session_type = libcurl_session;

  // The bounds on the sends of one transfer that its connections lose before any answer.
  // While the service answers nothing: the first send, a resend after the loss (a server
  // rotating its connections, a dropped connection) and one more when the shared new
  // connection is lost in turn. A third loss with no answer says that the service takes
  // connections and answers nothing: the transfer fails then rather than spend the rest of
  // its time-out on handshakes.
  static constexpr unsigned max_unanswered_sends = 3;
  // In all, while the service answers on each new connection before it ends it: the lost
  // transfers share the new connection, so a service that answers two on each takes a
  // burst of 32 (the most a requester runs at once) within 16 sends. The bound also ends a
  // transfer that the service drops every time while it answers others.
  static constexpr unsigned max_sends = 16;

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
        s.sends = 1;
        s.answers_at_send = s.answers_at_previous_send = answers_;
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
      lost_.clear();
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
      lost_.clear();
      return;
    }
    // Room first, so that no finished transfer is taken from libcurl and then forgotten.
    lost_.reserve(sessions_.size());
    int left = 0;
    while (CURLMsg* msg = Traits::info_read(get_impl(), &left)) {
      if (msg->msg != CURLMSG_DONE) break;
      const auto found = sessions_.find(msg->easy_handle);
      if (found == sessions_.end()) continue;
      const CURLcode code = msg->data.result;
      if (lost_with_connection(found->second, code)) {
        lost_.emplace_back(msg->easy_handle, code);
        continue;
      }
      if (!found->second.handle->header_text().empty()) ++answers_;
      finish(found, code);
    }
    // The losses after the answers of the pass, whatever order libcurl reported them in: a
    // connection that answered some transfers before it ended shows that the service answers.
    while (!lost_.empty()) {
      const auto [easy, code] = lost_.back();
      lost_.pop_back();
      const auto found = sessions_.find(easy);
      if (found == sessions_.end()) continue;
      if (!resend(found, code)) finish(found, code);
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

  // Whether the transfer ended by its connection's failure before any of its answer came.
  static bool lost_with_connection(const session_type& s, CURLcode code) {
    return connection_failure(code) && s.handle->header_text().empty() && s.handle->body().empty();
  }

  // Answers a finished transfer with its outcome, removes it from libcurl and retires it.
  void finish(registered found, CURLcode code) {
    complete(found->second, code);
    handle_error<CURLMcode>(Traits::remove_handle(get_impl(), found->second.handle->get_impl()), "");
    retire(found);
  }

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

  // A transfer that its connection failed before any of its answer came is sent again, on a
  // new connection, with what is left of its time-out: the server has not answered it and,
  // for a stream above a GOAWAY's last stream, never saw it. The failed attempt counts as a
  // curl error. True when the transfer is taken care of: registered again or, when that
  // fails, answered with the failure and unregistered. False (complete the transfer as it
  // ended) beyond the bounds on its sends (max_unanswered_sends, max_sends), for a second
  // reset stream, or with no time left. The resend is only registered: it goes out at the
  // next perform, which a stopped requester does not make (its stop ends the transfer).
  //
  // A loss counts as unanswered when the service answered no transfer since the send before
  // this one (since the first, for the first loss): the answers that a connection gave just
  // before it ended may be reported a completion pass after the transfers it lost.
  //
  // A connection that ended (GOAWAY, dropped, broken) is gone from libcurl's cache: the
  // resends of all its lost streams wait for the first new connection to the endpoint and
  // share it (the transfers wait for a connection that can multiplex rather than open
  // their own), instead of one TLS handshake each toward a service that is rotating. When
  // that connection is lost in turn, they go again together. Only a reset stream, whose
  // connection is still open, asks for a connection of its own, once.
  bool resend(registered found, CURLcode code) {
    session_type& s = found->second;
    auto& easy = *s.handle;
    const bool reset = code == CURLE_HTTP2_STREAM;
    if (answers_ == s.answers_at_previous_send) ++s.unanswered_sends;
    if (s.sends >= max_sends || s.unanswered_sends >= max_unanswered_sends || (reset && s.reset_resent)) return false;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s.started);
    if (s.request.timeout - elapsed.count() < 1) return false;
    const std::int64_t left = s.request.timeout - elapsed.count();
    CURL* handle = easy.get_impl();
    handle_error<CURLMcode>(Traits::remove_handle(get_impl(), handle), "");
    try {
      metric_->inc_curl_error(s.request.url, s.request.path, code, easy.error_text());
      easy.prepare_resend(left, reset);
      handle_error<CURLMcode>(Traits::add_handle(get_impl(), handle), "");
    } catch (...) {
      s.request.promise.set_exception(std::current_exception());
      retire(found);
      return true;
    }
    ++s.sends;
    s.reset_resent = s.reset_resent || reset;
    s.answers_at_previous_send = s.answers_at_send;
    s.answers_at_send = answers_;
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
  // Guarded by mutex_: the transfers answered so far (any status), and the transfers of a
  // completion pass that their connection lost, handled after its answers.
  std::uint64_t answers_ = 0;
  std::vector<std::pair<const void*, CURLcode>> lost_;
};

}  // namespace cloud::velkit
