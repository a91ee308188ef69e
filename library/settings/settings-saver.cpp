/*
 * Forwards each settings document pushed by the service unchanged to the hub, so the hub's
 * exceptions reach the caller.
 */
#include "settings/settings-saver.h"

#include <utility>

#include "qvlog/log.h"
#include "settings/settings.h"

namespace cloud::velkit {

settings_saver_impl::settings_saver_impl(const qvlog::sublogger& log, std::shared_ptr<settings> hub)
    : log_(log), hub_(std::move(hub)) {}

void settings_saver_impl::save_from_fb(const std::string& remote_settings_fb) {
  // A saver built without a hub logs each document as an error and drops it.
  if (!hub_) {
    QVLOG(log_, qvlog::levels::err) << "cannot save settings, settings saver is not initialized";
    return;
  }
  hub_->save_from_fb(remote_settings_fb);
}

}  // namespace cloud::velkit
