// The service endpoints, handed out one at a time in an order shuffled at random and then
// repeated cycle after cycle. Entries are opaque texts; a text listed k times is handed out
// k times per cycle. Every operation is atomic with respect to the others (one mutex).
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace cloud::velkit {

class endpoint_container_iface {
 public:
  virtual ~endpoint_container_iface() = default;
  // Takes the list and starts a new cycle; false, changing nothing, when it holds the same
  // texts as the current list (equal as multisets).
  virtual bool set_new_endpoints(std::vector<std::string> const& endpoints) = 0;
  // The next endpoint of the cycle. Throws std::runtime_error "endpoint container is empty".
  virtual std::string next() const = 0;
};

class endpoint_container : public endpoint_container_iface {
 public:
  bool set_new_endpoints(std::vector<std::string> const& endpoints) override;
  std::string next() const override;

 private:
  friend struct endpoint_container_access;  // tests read the shuffled order

  void set_new_endpoints_impl(std::vector<std::string> const& endpoints);  // mutex_ held
  void reshuffle();                                                        // mutex_ held

  std::vector<std::string> endpoints_;  // guarded by mutex_
  // The entry handed out last; the first entry after a shuffle. Guarded by mutex_.
  mutable std::vector<std::string>::iterator current_ = endpoints_.begin();
  mutable std::mutex mutex_;
};

}  // namespace cloud::velkit
