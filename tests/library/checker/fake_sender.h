// A request sender for the checker tests: records every query (path and JSON body) and
// answers as the test scripts it: a reply body, no reply, or an exception; check replies
// can also be held back, their late-reply callbacks kept for the test to call, and a step
// of the test can run while a check query is on its way. Thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/exceptions.h"
#include "connector/request-sender-iface.h"

namespace checker_testing {

namespace velkit = cloud::velkit;

struct sent_query {
  std::string path;
  std::string body;
};

class fake_sender : public velkit::request_sender_iface {
 public:
  // How the next queries are answered.
  enum class mode { reply, none, fail, hold };

  std::optional<velkit::statistics_response_data> send(velkit::statistics_request_data&&) override {
    throw std::logic_error("not used by the checkers");
  }
  std::optional<velkit::check_url_response_data> send(
      velkit::check_url_request_data&& request,
      std::function<void(const velkit::check_url_response_data&)> callback) override {
    return answer<velkit::check_url_response_data>("/checkURL", request.serialize(), url_reply_, std::move(callback),
                                                   url_callbacks_);
  }
  std::optional<velkit::check_detect_response_data> send(
      velkit::check_detect_request_data&& request,
      std::function<void(const velkit::check_detect_response_data&)> callback) override {
    return answer<velkit::check_detect_response_data>("/checkDetect", request.serialize(), detect_reply_,
                                                      std::move(callback), detect_callbacks_);
  }
  std::optional<velkit::check_diff_response_data> send(velkit::check_diff_request_data&& request) override {
    std::string body;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back({"/checkDiff", request.serialize()});
      if (diff_mode_ == mode::none) return std::nullopt;
      if (diff_mode_ == mode::fail) throw velkit::rest_error("rest client not runned");
      if (diff_replies_.empty()) {
        body = R"({"changed_hashes":[],"full_clean_needed":false,"last_update_time":0})";
      } else {
        body = diff_replies_.front();
        diff_replies_.pop_front();
      }
    }
    velkit::check_diff_response_data reply;
    reply.set_response_data(body);
    return reply;
  }
  std::optional<velkit::payload_data_response> send(velkit::payload_data_request&&) override {
    throw std::logic_error("not used by the checkers");
  }

  // Runs on the checking thread inside every check query, before the query is answered.
  void set_during_send(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    during_send_ = std::move(hook);
  }
  void set_mode(mode m) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = m;
  }
  void set_diff_mode(mode m) {
    std::lock_guard<std::mutex> lock(mutex_);
    diff_mode_ = m;
  }
  // URL queries answered with what `make` makes of each query's body (unset: the reply body).
  void set_url_reply_from(std::function<std::string(const std::string& body)> make) {
    std::lock_guard<std::mutex> lock(mutex_);
    url_reply_from_ = std::move(make);
  }
  void set_url_reply(std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    url_reply_ = std::move(body);
  }
  void set_detect_reply(std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    detect_reply_ = std::move(body);
  }
  void push_diff_reply(std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    diff_replies_.push_back(std::move(body));
  }
  std::vector<sent_query> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::size_t count(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& q : sent_)
      n += q.path == path;
    return n;
  }
  // Delivers the held check replies as late replies, with the current reply bodies.
  void deliver_late_replies() {
    std::vector<std::function<void(const velkit::check_url_response_data&)>> urls;
    std::vector<std::function<void(const velkit::check_detect_response_data&)>> detects;
    velkit::check_url_response_data url_reply;
    velkit::check_detect_response_data detect_reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      urls.swap(url_callbacks_);
      detects.swap(detect_callbacks_);
      url_reply.set_response_data(url_reply_);
      detect_reply.set_response_data(detect_reply_);
    }
    for (auto& callback : urls)
      callback(url_reply);
    for (auto& callback : detects)
      callback(detect_reply);
  }

 private:
  template <typename Response, typename Callback>
  std::optional<Response> answer(const std::string& path, std::string body, const std::string& reply_body,
                                 Callback&& callback, std::vector<std::decay_t<Callback>>& held) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = during_send_;
    }
    if (hook) hook();
    std::string reply_text;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const bool made = path == "/checkURL" && url_reply_from_;
      if (made) reply_text = url_reply_from_(body);
      sent_.push_back({path, std::move(body)});
      switch (mode_) {
        case mode::none:
          return std::nullopt;
        case mode::fail:
          throw velkit::rest_error("slow connection");
        case mode::hold:
          if (callback) held.push_back(std::forward<Callback>(callback));
          throw velkit::adaptive_timeout_exceeded_exception(path, std::chrono::milliseconds(100));
        case mode::reply:
          break;
      }
      if (!made) reply_text = reply_body;
    }
    Response reply;
    reply.set_response_data(reply_text);
    return reply;
  }

  mutable std::mutex mutex_;  // guards everything below
  mode mode_ = mode::reply;
  mode diff_mode_ = mode::reply;
  std::function<void()> during_send_;
  std::function<std::string(const std::string&)> url_reply_from_;
  std::string url_reply_ = R"({"white":0,"black":2})";
  std::string detect_reply_ = R"({"verdict":129,"name":"Trojan.Test"})";
  std::deque<std::string> diff_replies_;
  std::vector<sent_query> sent_;
  std::vector<std::function<void(const velkit::check_url_response_data&)>> url_callbacks_;
  std::vector<std::function<void(const velkit::check_detect_response_data&)>> detect_callbacks_;
};

}  // namespace checker_testing
