// The owner's side of the WebSocket channel: the connector opens and closes the channel
// through `websocket_event_handler`, and the handler receives the events that the WebSocket
// client does not handle itself (settings pushed by the service). Always owned by a
// std::shared_ptr shared by the facade and the connector; `subscribe` and `unsubscribe` are
// serialised by their caller, the event callback runs on a thread of the client's pool.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qvlog/sink.h"
#include "settings/settings-saver.h"
#include "websocket_client/websocket_event.h"

namespace cloud::velkit {

class settings;

// The owner of the one WebSocket client (implemented by `subscriber`).
class subscriber_iface {
 public:
  // Opens a new channel to the endpoint `url`, replacing the open one.
  virtual void subscribe(const qvlog::sublogger& logger, std::shared_ptr<settings> settings, const std::string& url,
                         websocket_event_callback&& callback) = 0;
  // Closes the open channel, if any.
  virtual void unsubscribe() = 0;
  virtual ~subscriber_iface() = default;
};

class websocket_event_handler {
 public:
  // `logger` (the "websocket" category) must outlive the handler. Throws
  // std::invalid_argument "websocket_event_handler::<member> pointer is null" for an empty
  // settings hub, saver or subscriber.
  websocket_event_handler(const qvlog::sublogger& logger, std::shared_ptr<settings> settings,
                          std::unique_ptr<settings_saver_iface>&& settings_saver,
                          std::unique_ptr<subscriber_iface>&& subscriber);

  // Opens the channel to `url`, replacing any open one; the subscriber's failures pass out.
  // After close() it opens nothing.
  void subscribe(const std::string& url);
  void unsubscribe();
  // Closes the channel for good, for the owner's teardown: returns once the channel's
  // threads have ended (nothing they run calls the handler any more); later subscribes open
  // nothing.
  void close();

  // The body of the event callback: settings pushes are stored, everything else is only
  // logged. Never answers over the channel (always empty).
  std::optional<std::string> websocket_event_callback(websocket_event_type type, std::string&& data);

  // Decodes one settings push (standard Base64) and stores it; failures are logged only.
  void save_settings(std::string&& data);

 private:
  const qvlog::sublogger& logger_;
  std::shared_ptr<settings> settings_;
  std::unique_ptr<settings_saver_iface> settings_saver_;
  // Serialises subscribe, unsubscribe and close: close runs on the owner's thread, outside
  // the connector's connection lock that orders the other two.
  std::mutex mutex_;
  bool closed_ = false;  // guarded by mutex_
  // Declared last, so that it goes first: a client still delivering an event while it is
  // destroyed finds the saver and the hub in place.
  std::unique_ptr<subscriber_iface> subscriber_;
};

}  // namespace cloud::velkit
