// Performs one query of the cloud service as one HTTP/2 POST: adds the JSON header lines and
// the bearer token, hands the transfer to the installed requester and waits for the answer
// at most the query time-out of the settings; only status 200 fills the query's reply,
// every other outcome is an exception. `send` may be called from many threads at once: the
// client's mutex covers only the composition and queueing of a transfer (and guards the
// endpoint and the requester), never the wait for an answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/exceptions.h"
#include "common/urls.h"
#include "common/utils.h"
#include "metrics/rest-metric.h"
#include "qvlog/sink.h"
#include "rest-client/libcurl-wrapper/easy-handle.h"
#include "rest-client/libcurl-wrapper/redaction.h"
#include "rest-client/query/response-data.h"
#include "settings/settings.h"

namespace cloud::velkit {

template <typename Requester>
class rest_client {
 public:
  using requester_type = Requester;

  rest_client(const qvlog::sublogger& logger, std::shared_ptr<settings> settings, std::shared_ptr<rest_metric> metric)
      : logger_(logger),
        settings_(utils::check_null(std::move(settings), "rest_client::settings_")),
        metric_(utils::check_null(std::move(metric), "rest_client::metric_")) {}
  rest_client(const rest_client&) = delete;
  rest_client& operator=(const rest_client&) = delete;

  // Performs the query; returns only after status 200 with the query's reply filled.
  // Throws std::invalid_argument (settings or requester missing), the requester's and the
  // transfer's exceptions, http_timeout_exceeded_exception, response_code_error and the
  // reply's decoding exceptions. On failure the reply stays as it was.
  template <typename Query>
  void send(std::shared_ptr<Query> query) {
    transfer_reply reply;
    auto answer = reply.get_future();
    const std::int64_t timeout_ms = submit(*query, std::move(reply));
    if (answer.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready)
      time_out(*metric_, *query, timeout_ms);
    receive(*metric_, *query, answer.get());
  }

  // The first half of send: composes the transfer and hands it to the requester, whose
  // outcome goes to `reply`. Returns the query time-out the transfer was given, in ms: a
  // sender that waits itself counts an answer later than that with time_out. Throws as
  // send does before any wait; `reply` then reports a broken promise once it is dropped.
  template <typename Query>
  std::int64_t submit(Query& query, transfer_reply&& reply) {
    return submit(query, std::move(reply), nullptr);
  }
  // The same, and when no other thread drives the requester's transfers right now,
  // `ticket` receives the right to drive them on the calling thread (see the requester).
  // `transport`, when given, receives the number of the requester the transfer went to (see
  // replaced_since).
  template <typename Query>
  std::int64_t submit(Query& query, transfer_reply&& reply, typename Requester::drive_ticket* ticket,
                      std::uint64_t* transport = nullptr) {
    auto header_list = make_headers();
    if (query.need_token()) {
      header_list.add_header("Authorization", "Bearer " + settings_->get<cloud::settings::AuthTokenT>().token);
    }
    const std::int64_t timeout_ms = settings_->get<cloud::settings::ConnectionT>().http_timeout_ms;
    std::lock_guard lock(mutex_);
    query.set_endpoint(endpoint_);
    libcurl_request request{endpoint_,       query.version() + query.path(),
                            query.method(),  std::move(header_list),
                            query.payload(), std::move(reply),
                            timeout_ms};
    auto& requester = *utils::check_null(curl_, "rest_client::curl_");
    if (transport != nullptr) *transport = transport_;
    if (ticket != nullptr) {
      *ticket = requester.send_to_drive(std::move(request));
    } else {
      requester.async_send(std::move(request));
    }
    return timeout_ms;
  }

  // No answer within the query time-out: counted in `metric` (the client's, see metric()),
  // and thrown as http_timeout_exceeded_exception. Static, so that an answer that arrives
  // after its sender gave up is finished without holding the client (and its requester).
  template <typename Query>
  [[noreturn]] static void time_out(rest_metric& metric, Query& query, std::int64_t timeout_ms) {
    metric.inc_generic_error(query.endpoint(), query.version() + query.path(), "http timeout");
    throw http_timeout_exceeded_exception(query.path(), std::chrono::milliseconds(timeout_ms));
  }

  // The second half of send: only status 200 fills the query's reply; any other status is
  // counted in `metric` and thrown as response_code_error. Static, as time_out.
  template <typename Query>
  static void receive(rest_metric& metric, Query& query, const libcurl_response& response) {
    if (response.status != 200) {
      // Neither the metric nor the error's text shows a token the body may carry.
      metric.inc_rest_error(query.endpoint(), query.version() + query.path(), response.status,
                            redaction::redact_token_value(response.body));
      throw response_code_error(parse_error_response(response.body), response.status);
    }
    query.response().set_response_data(response.body);
  }

  // "Accept", "Content-Type" (both "application/json") and "charset" ("utf-8").
  static headers<libcurl_headers_traits> make_headers() {
    headers<libcurl_headers_traits> list;
    list.add_header("Accept", "application/json");
    list.add_header("Content-Type", "application/json");
    list.add_header("charset", "utf-8");
    return list;
  }

  // The "error" text of a JSON error body, or "malfored error msg: " and the whole body,
  // any token value in it redacted.
  static std::string parse_error_response(const std::string& body) {
    try {
      error_response_data error;
      error.set_response_data(body);
      return error.error_msg();
    } catch (...) {
      return "malfored error msg: " + redaction::redact_token_value(body);
    }
  }

  // The endpoint of the queries that take the mutex after this call: "https://host[:port]"
  // (a trailing "/" is dropped), or empty for none. Throws std::invalid_argument for any
  // other form, which would put a path before "/ver1" or send the token in the clear.
  void set_endpoint(const std::string& endpoint) {
    std::string normalised;
    if (!endpoint.empty()) {
      auto valid = urls::normalised_endpoint(endpoint);
      if (!valid) {
        throw std::invalid_argument("endpoint " + urls::redact_passwords(endpoint) + " is not an " +
                                    urls::endpoint_form + " URL");
      }
      normalised = std::move(*valid);
    }
    std::lock_guard lock(mutex_);
    endpoint_ = std::move(normalised);
  }

  std::string endpoint() const {
    std::lock_guard lock(mutex_);
    return endpoint_;
  }

  // Installs `requester` (null removes the current one) and returns the previous one, so
  // that the caller stops and joins it without holding the client's mutex. Each call starts
  // a new transport number.
  std::unique_ptr<Requester> exchange_requester(std::unique_ptr<Requester> requester) {
    std::lock_guard lock(mutex_);
    ++transport_;
    if (!requester) removed_at_ = transport_;
    std::swap(curl_, requester);
    return requester;
  }

  // Whether the requester numbered `transport` (see submit) was replaced by another one,
  // which is installed now, with no removal (a stop) since: a transfer that its stop ended
  // can go again on the one in its place.
  bool replaced_since(std::uint64_t transport) const {
    std::lock_guard lock(mutex_);
    return curl_ != nullptr && transport_ != transport && removed_at_ <= transport;
  }

  // Whether a requester is installed: the client can carry queries.
  bool has_requester() const {
    std::lock_guard lock(mutex_);
    return curl_ != nullptr;
  }

  const qvlog::sublogger& logger() const { return logger_; }
  const std::shared_ptr<rest_metric>& metric() const { return metric_; }

 private:
  const qvlog::sublogger& logger_;
  std::shared_ptr<settings> settings_;
  // Guards endpoint_, curl_, transport_ and removed_at_.
  mutable std::mutex mutex_;
  std::string endpoint_;
  std::unique_ptr<Requester> curl_;
  std::uint64_t transport_ = 0;   // the number of the current requester (or of its removal)
  std::uint64_t removed_at_ = 0;  // the number of the last removal
  std::shared_ptr<rest_metric> metric_;
};

}  // namespace cloud::velkit
