// The owner of the library's one WebSocket client: every subscribe makes a new client for the
// given endpoint (also for the current one) and drops the previous one. Its operations are
// serialised by its caller (the event handler, under the connector's connection lock).
//
// A client dropped on a thread that is not one of its own pool threads is destroyed before
// the call returns (its session closed, its threads joined); dropped on one of its own
// threads (from the owner's event callback), it is destroyed on a thread of its own.
#pragma once

#include <memory>
#include <string>

#include "websocket_client/websocker_event_handler.h"
#include "websocket_client/websocket_client.h"

namespace cloud::velkit {

class subscriber final : public subscriber_iface {
 public:
  subscriber() = default;
  ~subscriber() override;

  // Failures of the new client's construction leave the previous client running; a failure
  // of its run (an endpoint without a valid port) leaves the new client idle in its place.
  void subscribe(const qvlog::sublogger& logger, std::shared_ptr<settings> settings, const std::string& url,
                 websocket_event_callback&& callback) override;
  void unsubscribe() override;

 private:
  void release();

  std::shared_ptr<websocket_client> client_;
};

}  // namespace cloud::velkit
