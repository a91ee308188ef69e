// A stand-in for the cloud bridge on the daemon's event loop: it keeps every check until the
// test completes it (or answers at once with a fixed result), always delivering the answer
// later on the loop, never inside the call, as the bridge does. Like the bridge, a URL whose
// address is no numeric IP address is refused at once.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <vector>

#include "bridge_iface.h"

class fake_bridge_t : public nd::bridge_iface {
 public:
  explicit fake_bridge_t(boost::asio::io_context& io) : io_(io) {}

  void check_url(const cl::Url& url, url_answer_t answer, asker_t asker) override {
    for (const auto& address : url.address())
      boost::asio::ip::make_address(address);
    if (answer_at_once) {
      boost::asio::post(io_, [answer = std::move(answer), result = url_result] { answer(result); });
    } else {
      urls.push_back({url, std::move(answer), std::move(asker)});
    }
  }
  void check_file(const cl::File& file, file_answer_t answer, asker_t asker) override {
    if (answer_at_once) {
      boost::asio::post(io_, [answer = std::move(answer), result = file_result] { answer(result); });
    } else {
      files.push_back({file, std::move(answer), std::move(asker)});
    }
  }
  void drop_checks(const asker_t& asker) override { dropped.push_back(asker); }
  void on_detect(const cl::Detect& detect) override { detects.push_back(detect); }

  // The answer reaches the connection later on the loop; `delivered` counts it then.
  void complete_url(std::size_t index, const cl::UrlResult& result) {
    boost::asio::post(io_, [this, answer = urls.at(index).answer, result] {
      answer(result);
      ++delivered;
    });
  }
  void complete_file(std::size_t index, const cl::FileResult& result) {
    boost::asio::post(io_, [this, answer = files.at(index).answer, result] {
      answer(result);
      ++delivered;
    });
  }

  struct url_check {
    cl::Url url;
    url_answer_t answer;
    asker_t asker;  // the connection's: set once it has closed
  };
  struct file_check {
    cl::File file;
    file_answer_t answer;
    asker_t asker;
  };
  std::vector<url_check> urls;
  std::vector<file_check> files;
  std::vector<cl::Detect> detects;
  std::vector<asker_t> dropped;  // connections that said they left
  std::size_t delivered = 0;     // completed answers handed to their connections

  bool answer_at_once = false;
  cl::UrlResult url_result;
  cl::FileResult file_result;

 private:
  boost::asio::io_context& io_;
};
