// Connectors for the payload tests. `fake_connector` records every payload request and
// answers as the test scripts it; `rest_payload_connector` sends payload queries to the
// cloud double through a real REST client, as the connector does once it is connected
// (it does not log in or load settings: the test installs the token). Both run their
// on-connected callbacks when the test calls connected(). Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "connector/connector-iface.h"
#include "rest-client/query/query.h"

namespace payload_test {

namespace velkit = cloud::velkit;

// Everything but the payload send: the other queries are not used by payloads.
class connector_base : public velkit::connector_iface {
 public:
  std::optional<velkit::statistics_response_data> send(velkit::statistics_request_data&&) override { unused(); }
  std::optional<velkit::check_url_response_data> send(
      velkit::check_url_request_data&&, std::function<void(const velkit::check_url_response_data&)>) override {
    unused();
  }
  std::optional<velkit::check_detect_response_data> send(
      velkit::check_detect_request_data&&, std::function<void(const velkit::check_detect_response_data&)>) override {
    unused();
  }
  std::optional<velkit::check_diff_response_data> send(velkit::check_diff_request_data&&) override { unused(); }
  using velkit::connector_iface::send;

  void connect() override { connected(); }
  void async_connect() override { connected(); }
  void run() override {}
  void stop() override {}
  std::shared_ptr<cloud::velkit::statistic::metric_iface> get_metric() override { return nullptr; }
  void add_on_connected_callback(std::function<void()>&& callback) override {
    std::lock_guard lock(callbacks_mutex_);
    callbacks_.push_back(std::move(callback));
  }

  // Runs the callbacks as a successful connection does, on this thread.
  void connected() {
    std::lock_guard lock(callbacks_mutex_);
    for (auto& callback : callbacks_)
      callback();
  }
  std::size_t callback_count() const {
    std::lock_guard lock(callbacks_mutex_);
    return callbacks_.size();
  }

 private:
  [[noreturn]] static void unused() { throw std::logic_error("not used by payloads"); }

  mutable std::mutex callbacks_mutex_;
  std::vector<std::function<void()>> callbacks_;
};

struct sent_payload {
  velkit::payload_type type;
  std::string name;
  std::string data;
};

class fake_connector : public connector_base {
 public:
  // Decides the outcome of one payload send: a reply, none, or an exception.
  using answer_fn = std::function<std::optional<velkit::payload_data_response>(const sent_payload&)>;

  std::optional<velkit::payload_data_response> send(velkit::payload_data_request&& request) override {
    sent_payload sent{request.type(), request.name(), request.serialize()};
    answer_fn answer;
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(sent);
      answer = answer_;
    }
    if (answer) return answer(sent);
    return velkit::payload_data_response();
  }
  using connector_base::send;

  void set_answer(answer_fn answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::vector<sent_payload> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

 private:
  mutable std::mutex mutex_;  // guards sent_ and answer_
  std::vector<sent_payload> sent_;
  answer_fn answer_;
};

template <typename RestClient>
class rest_payload_connector : public connector_base {
 public:
  explicit rest_payload_connector(RestClient& client) : client_(client) {}

  std::optional<velkit::payload_data_response> send(velkit::payload_data_request&& request) override {
    auto query = velkit::query_factory().create_payload_query(std::move(request));
    client_.send(query);
    return query->response();
  }
  using connector_base::send;

 private:
  RestClient& client_;
};

}  // namespace payload_test
