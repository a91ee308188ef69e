// The connector as the facade and the payload sender hold it: the sends of
// request_sender_iface, then connecting, running, stopping, its "connection" metric and the
// callbacks run after every successful connect. Owned by std::shared_ptr (shared_from_this
// is taken by its tasks). The virtual slot order continues that of request_sender_iface in
// the order declared here.
#pragma once

#include <functional>
#include <memory>

#include "connector/request-sender-iface.h"
#include "metrics/metric.h"

namespace cloud::velkit {

class connector_iface : public request_sender_iface {
 public:
  ~connector_iface() override = default;

  // Starts a new transport and connects to the next endpoint on the calling thread; a
  // failed attempt is logged and leads to a delayed reconnect, not to an exception.
  virtual void connect() = 0;
  // The same start, then the attempt runs as a task ("async connect").
  virtual void async_connect() = 0;
  // Effective once: applies the current settings and subscribes to their changes.
  virtual void run() = 0;
  // Cancels the pending tasks and shuts the transport down.
  virtual void stop() = 0;
  // The "connection" metric.
  virtual std::shared_ptr<statistic::metric_iface> get_metric() = 0;
  // Run, in order of registration, after every successful connect.
  virtual void add_on_connected_callback(std::function<void()>&& callback) = 0;
};

}  // namespace cloud::velkit
