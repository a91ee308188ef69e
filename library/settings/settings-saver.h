// The outlet through which the WebSocket client hands settings documents pushed by the
// service to the settings hub. The implementation forwards the bytes unchanged and lets
// the hub's exceptions (an invalid document) reach the caller, which logs them.
#pragma once

#include <memory>
#include <string>

#include "qvlog/sink.h"

namespace cloud::velkit {

class settings;

class settings_saver_iface {
 public:
  virtual ~settings_saver_iface() = default;
  virtual void save_from_fb(const std::string& remote_settings_fb) = 0;
};

class settings_saver_impl final : public settings_saver_iface {
 public:
  // `log` must outlive the saver. Without a hub, every save is only logged as an error.
  settings_saver_impl(const qvlog::sublogger& log, std::shared_ptr<settings> hub);
  void save_from_fb(const std::string& remote_settings_fb) override;

 private:
  const qvlog::sublogger& log_;
  std::shared_ptr<settings> hub_;
};

}  // namespace cloud::velkit
