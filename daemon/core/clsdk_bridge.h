// The daemon's cloud bridge as the client connections see it: a bridge_iface that shares
// ownership of the clsdk::client_t, so the bridge lives as long as any connection holds it.
//   server->start(nd::clsdk_bridge(bridge));
#pragma once

#include <memory>

#include "bridge_iface.h"
#include "clsdk/client.h"

namespace nd {

class clsdk_bridge_t final : public bridge_iface {
 public:
  explicit clsdk_bridge_t(std::shared_ptr<clsdk::client_t> bridge) : bridge_(std::move(bridge)) {}
  void check_url(const cl::Url& url, url_answer_t answer, asker_t asker) override {
    bridge_->check_url(url, std::move(answer), std::move(asker));
  }
  void check_file(const cl::File& file, file_answer_t answer, asker_t asker) override {
    bridge_->check_file(file, std::move(answer), std::move(asker));
  }
  void drop_checks(const asker_t& asker) override { bridge_->drop_checks(asker); }
  void on_detect(const cl::Detect& detect) override { bridge_->on_detect(detect); }

 private:
  std::shared_ptr<clsdk::client_t> bridge_;
};

inline std::shared_ptr<bridge_iface> clsdk_bridge(std::shared_ptr<clsdk::client_t> bridge) {
  return std::make_shared<clsdk_bridge_t>(std::move(bridge));
}

}  // namespace nd
