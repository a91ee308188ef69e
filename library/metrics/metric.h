// The metric tree: named hit counters, mean counters and nested metrics that the caches,
// the connector and the REST transport update from any thread, and that the statistics
// processor collects into report messages. Collecting reads and resets the whole subtree.
// Names are only ever added; a counter lives as long as its metric, so the references that
// the get-or-create operations return stay valid while the metric lives.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/utils.h"
#include "messages/velkit-protocol-client-statistics.pb.h"

namespace cloud::velkit::statistic {

namespace report = ::velkit::protocol::velkit_statistics;

// A count of events; lock-free. The increment is relaxed: a count orders nothing else.
class hit_counter {
 public:
  explicit hit_counter(const std::string& name);

  void hit() { count_.fetch_add(1, std::memory_order_relaxed); }
  // Takes the count and resets it in one atomic exchange: no concurrent hit is lost or
  // counted twice.
  report::hit_counter consume();

 private:
  const std::string name_;
  std::atomic<std::uint64_t> count_{0};
};

// A count of events that many threads increment at once (a cache's look-ups): each thread
// counts into its own cache line, so increments from different threads never contend.
// Lock-free; about 1 KiB, so it is meant for counters that live as long as their owner.
class striped_hit_counter {
 public:
  explicit striped_hit_counter(const std::string& name);

  void hit() { stripes_[stripe_of_this_thread()].count.fetch_add(1, std::memory_order_relaxed); }
  // Takes every stripe's count and resets it with one atomic exchange each: no concurrent
  // hit is lost or counted twice.
  report::hit_counter consume();

 private:
  static constexpr std::size_t stripe_count = 16;
  struct alignas(64) stripe {
    std::atomic<std::uint64_t> count{0};
  };
  // Threads take stripes in the order they first count, so up to 16 threads never share one.
  static std::size_t stripe_of_this_thread() {
    thread_local const std::size_t index = next_stripe_.fetch_add(1, std::memory_order_relaxed) % stripe_count;
    return index;
  }

  static inline std::atomic<std::size_t> next_stripe_{0};
  const std::string name_;
  stripe stripes_[stripe_count];
};

// Running mean, maximum and minimum of integer samples; guarded by its own mutex.
class mean_counter {
 public:
  explicit mean_counter(const std::string& name);

  void add(std::int64_t value);
  report::mean_counter consume();

 private:
  std::mutex mutex_;
  const std::string name_;
  double mean_ = 0;          // guarded by mutex_
  double max_ = 0;           // guarded by mutex_
  double min_ = 0;           // guarded by mutex_
  std::uint64_t count_ = 0;  // guarded by mutex_
};

class metric_iface {
 public:
  virtual ~metric_iface();
  virtual const std::string& name() const = 0;
  // Reads and resets what the metric reports.
  virtual report::metric collect() = 0;
};

class metric : public metric_iface {
 public:
  explicit metric(const std::string& name);
  ~metric() override;

  const std::string& name() const override { return name_; }
  // Holds this metric's mutex throughout and collects nested metrics under it (parent
  // before child). Entries without events are left out; every counter is reset.
  report::metric collect() override;

  hit_counter& get_or_create_hit_counter(const std::string& name);
  mean_counter& get_or_create_mean_counter(const std::string& name);

  // The nested metric of that name, created as a T on first use. Throws
  // std::invalid_argument "<name> pointer is null" when the entry is not a T (the tree is
  // left unchanged). Only this metric's mutex is held, never a nested one's.
  template <typename T>
  T& get_or_create_nested_metric(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = nested_.find(name);
    if (it == nested_.end()) it = nested_.emplace(name, std::make_shared<T>(name)).first;
    return *utils::check_null(dynamic_cast<T*>(it->second.get()), name);
  }

 private:
  const std::string name_;
  std::mutex mutex_;  // guards the three maps
  std::unordered_map<std::string, std::shared_ptr<hit_counter>> hits_;
  std::unordered_map<std::string, std::shared_ptr<mean_counter>> means_;
  std::unordered_map<std::string, std::shared_ptr<metric_iface>> nested_;
};

}  // namespace cloud::velkit::statistic
