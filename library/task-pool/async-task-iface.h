// What a reader that needs only completion and timing sees of an asynchronous task (the
// adaptive time-out, for one): whether the work returned, and how long it took from
// posting to return. Both may be called from any thread without waiting on the result.
#pragma once

#include <chrono>
#include <memory>

namespace cloud::velkit {

class async_task_iface : public std::enable_shared_from_this<async_task_iface> {
 public:
  virtual ~async_task_iface() = default;

  // True once the work has returned normally; never true for work that threw or never ran.
  virtual bool done() const = 0;
  // Posting to return. Throws std::runtime_error "async task duration called before its
  // done" while done() is false.
  virtual std::chrono::steady_clock::duration duration() const = 0;
};

}  // namespace cloud::velkit
