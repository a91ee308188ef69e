/*
 * Implements the owner's side of the channel: the constructor refuses empty collaborators,
 * subscribe, unsubscribe and close run under one mutex, and the event callback passes settings
 * pushes to save_settings, which decodes and stores them. After close sets closed_, no later
 * subscribe reaches the subscriber.
 */
#include "websocket_client/websocker_event_handler.h"

#include <exception>
#include <utility>

#include "common/utils.h"
#include "qvlog/log.h"

namespace cloud::velkit {

websocket_event_handler::websocket_event_handler(const qvlog::sublogger& logger, std::shared_ptr<settings> settings,
                                                 std::unique_ptr<settings_saver_iface>&& settings_saver,
                                                 std::unique_ptr<subscriber_iface>&& subscriber)
    : logger_(logger),
      settings_(std::move(settings)),
      settings_saver_(std::move(settings_saver)),
      subscriber_(std::move(subscriber)) {
  utils::check_null(settings_, "websocket_event_handler::settings_");
  utils::check_null(settings_saver_, "websocket_event_handler::settings_saver_");
  utils::check_null(subscriber_, "websocket_event_handler::subscriber_");
}

void websocket_event_handler::subscribe(const std::string& url) {
  if (!subscriber_) {
    QVLOG(logger_, qvlog::levels::err) << "cannot subscribe, subscriber is not initialized";
    return;
  }
  // The lock is taken before closed_ is read, so a subscribe waiting behind close() sees the flag
  // and cannot open a channel after teardown.
  std::lock_guard lock(mutex_);
  if (closed_) {
    QVLOG(logger_, qvlog::levels::dbg) << "websocket channel is closed, do not subscribe";
    return;
  }
  // A plain pointer: the client that holds the callback is owned, through the subscriber,
  // by this handler.
  subscriber_->subscribe(logger_, settings_, url, [this](websocket_event_type type, std::string data) {
    // Moves the data into the handler's rvalue parameter; the returned empty optional tells the
    // client to send nothing back.
    return websocket_event_callback(type, std::move(data));
  });
}

void websocket_event_handler::unsubscribe() {
  if (!subscriber_) {
    QVLOG(logger_, qvlog::levels::err) << "cannot unsubscribe, subscriber is not initialized";
    return;
  }
  std::lock_guard lock(mutex_);
  subscriber_->unsubscribe();
}

void websocket_event_handler::close() {
  std::lock_guard lock(mutex_);
  // closed_ is set under the same lock as the unsubscribe, so nothing can slip in between them.
  closed_ = true;
  if (subscriber_) subscriber_->unsubscribe();
}

std::optional<std::string> websocket_event_handler::websocket_event_callback(websocket_event_type type,
                                                                             std::string&& data) {
  switch (type) {
    case websocket_event_type::settings_push:
      save_settings(std::move(data));
      break;
    case websocket_event_type::ping:
    case websocket_event_type::pong:
    // The client answers these types in its own on_data, so reaching here is only logged.
    case websocket_event_type::request_not_understood:
    case websocket_event_type::client_only_type:
      QVLOG(logger_, qvlog::levels::err) << "service event escaped from ws client";
      break;
    case websocket_event_type::undefined:
      QVLOG(logger_, qvlog::levels::err) << "unknown event escaped from websocket client";
      break;
    // A received number outside the named values keeps its value, so it lands here.
    default:
      QVLOG(logger_, qvlog::levels::err) << "unknown event with undefined type escaped from websocket client";
      break;
  }
  return std::nullopt;
}

void websocket_event_handler::save_settings(std::string&& data) {
  try {
    // Decoding or saving may throw; the failure is logged and the callback still returns normally.
    const std::string decoded = utils::decode_base64(data);
    settings_saver_->save_from_fb(decoded);
  } catch (const std::exception& e) {
    QVLOG(logger_, qvlog::levels::err) << "failed to save settings from websocket client: " << e.what();
  } catch (...) {
    QVLOG(logger_, qvlog::levels::err) << "failed to save settings from websocket client because of unknown error";
  }
}

}  // namespace cloud::velkit
