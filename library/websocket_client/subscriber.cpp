#include "websocket_client/subscriber.h"

#include <utility>

namespace cloud::velkit {

subscriber::~subscriber() {
  release();
}

void subscriber::subscribe(const qvlog::sublogger& logger, std::shared_ptr<settings> settings, const std::string& url,
                           websocket_event_callback&& callback) {
  auto client = websocket_client::create(logger, std::move(settings), url, std::move(callback));
  release();
  client_ = std::move(client);
  client_->run();
}

void subscriber::unsubscribe() {
  release();
}

void subscriber::release() {
  if (!client_) return;
  const auto notice = client_->notice();
  // On one of the client's own threads its destruction is handed to a thread of its own,
  // which joins this one: waiting for it here would never end.
  const bool own_thread = client_->runs_on_own_pool();
  client_.reset();
  // Another holder (a keep-alive tick, a settings notification) may still have it for a
  // moment: the client is gone, threads joined, when this returns.
  if (!own_thread) notice->wait();
}

}  // namespace cloud::velkit
