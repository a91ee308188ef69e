// What the client connections ask of the cloud bridge: the URL and file checks, whose
// answers come back later on the event loop (never inside the call), and the detection
// notifications. The daemon's bridge (clsdk::client_t) serves it through clsdk_bridge.h;
// tests put a stand-in in its place. Every operation is called on the event loop thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "nimbusd_client_ipc.pb.h"

namespace nd {

class bridge_iface {
 public:
  using url_answer_t = std::function<void(const cl::UrlResult&)>;
  using file_answer_t = std::function<void(const cl::FileResult&)>;
  // The connection that asks a check: a flag it sets once it has closed. The checks of one
  // connection take turns with other connections' checks, and those of a connection that has
  // closed are dropped, without an answer, before they reach the library (at once when it
  // says so with drop_checks).
  using asker_t = std::shared_ptr<const std::atomic<bool>>;

  virtual ~bridge_iface() = default;
  // Throw (and queue nothing) when the request cannot be served, such as an address that is
  // no numeric IPv4 or IPv6 address, or a text that holds a NUL byte.
  virtual void check_url(const cl::Url& url, url_answer_t answer, asker_t asker) = 0;
  virtual void check_file(const cl::File& file, file_answer_t answer, asker_t asker) = 0;
  // Called by a connection that has closed (its flag set): its checks that have not started
  // are dropped now, and their storage goes with them.
  virtual void drop_checks(const asker_t& asker) = 0;
  // Throws (and sends nothing) when the notification cannot be sent as it came, such as a
  // text that holds a NUL byte.
  virtual void on_detect(const cl::Detect& detect) = 0;
};

}  // namespace nd
