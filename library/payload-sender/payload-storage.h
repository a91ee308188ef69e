// The bounded in-memory storage of payloads kept for a later resend, one per payload kind.
// Entries are (name, bytes), oldest first; a full storage drops new payloads with an error line.
// Every operation takes the storage's own mutex; safe from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "qvlog/log.h"

namespace cloud::velkit {

class payload_storage {
 public:
  using entries = std::deque<std::pair<std::string, std::string>>;

  // `log` must outlive the storage.
  explicit payload_storage(const qvlog::sublogger& log);

  // Appends at the back, unless the storage already holds max_size entries.
  void push(std::string_view name, std::string&& data);
  // Takes out every entry, oldest first; the limit stays.
  entries consume();
  // Sets the limit; a longer storage keeps its oldest `max` entries.
  void resize(std::uint64_t max);

  std::size_t size() const;

 private:
  const qvlog::sublogger& log_;
  mutable std::mutex mutex_;  // guards queue_ and max_size_
  entries queue_;
  std::uint64_t max_size_ = 10000;
};

}  // namespace cloud::velkit
