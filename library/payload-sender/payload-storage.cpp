/*
 * Implements the resend storage; each member locks the one mutex, so a push that races a consume
 * either lands in the deque being taken or waits for the next consume.
 */
#include "payload-sender/payload-storage.h"

namespace cloud::velkit {

payload_storage::payload_storage(const qvlog::sublogger& log) : log_(log) {}

void payload_storage::push(std::string_view name, std::string&& data) {
  std::lock_guard lock(mutex_);
  // The limit in force at push time is checked, so a limit of 0 drops every push.
  if (queue_.size() < max_size_) {
    queue_.emplace_back(std::string(name), std::move(data));
    return;
  }
  QVLOG(log_, qvlog::levels::err) << "max payload storage size reached, do not store msg " << name;
}

payload_storage::entries payload_storage::consume() {
  entries taken;
  std::lock_guard lock(mutex_);
  // Swapping hands out the whole deque and leaves an empty one behind in one locked step.
  taken.swap(queue_);
  return taken;
}

void payload_storage::resize(std::uint64_t max) {
  std::lock_guard lock(mutex_);
  max_size_ = max;
  if (queue_.size() <= max) return;
  QVLOG(log_, qvlog::levels::wrn) << "message storage too large (" << queue_.size() << " > " << max
                                  << ") resize to fit";
  queue_.resize(static_cast<std::size_t>(max));
  queue_.shrink_to_fit();
}

std::size_t payload_storage::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace cloud::velkit
