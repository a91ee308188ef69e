/*
 * Implements the counters and the metric tree declared alongside. Counters take events from any
 * thread, and metric::collect walks the tree depth first. It consumes every counter into a report
 * message and sums event counts upward. A parent learns a child's total only through the child's
 * own collect, so each level's event_count covers every event beneath it.
 */
#include "metrics/metric.h"

namespace cloud::velkit::statistic {

hit_counter::hit_counter(const std::string& name) : name_(name) {}

report::hit_counter hit_counter::consume() {
  report::hit_counter out;
  out.set_name(name_);
  out.set_hit(count_.exchange(0));
  return out;
}

striped_hit_counter::striped_hit_counter(const std::string& name) : name_(name) {}

report::hit_counter striped_hit_counter::consume() {
  std::uint64_t total = 0;
  for (auto& s : stripes_)
    total += s.count.exchange(0, std::memory_order_relaxed);
  report::hit_counter out;
  out.set_name(name_);
  out.set_hit(total);
  return out;
}

mean_counter::mean_counter(const std::string& name) : name_(name) {}

void mean_counter::add(std::int64_t value) {
  const auto x = static_cast<double>(value);
  std::lock_guard lock(mutex_);
  ++count_;
  // The first sample since the last consume overwrites the zeros that consume left, so min and max
  // are not pulled toward 0.
  if (count_ == 1) {
    mean_ = max_ = min_ = x;
    return;
  }
  // Incremental mean. With samples 10 then 20, the first call sets mean to 10, and the second
  // gives 10 + (20 - 10) / 2 = 15.
  mean_ += (x - mean_) / static_cast<double>(count_);
  if (x > max_) max_ = x;
  if (x < min_) min_ = x;
}

report::mean_counter mean_counter::consume() {
  report::mean_counter out;
  out.set_name(name_);
  std::lock_guard lock(mutex_);
  out.set_mean(mean_);
  out.set_event_count(count_);
  out.set_max(max_);
  out.set_min(min_);
  // Resets to the state of a fresh counter, so the next add takes the first-sample branch.
  mean_ = max_ = min_ = 0;
  count_ = 0;
  return out;
}

metric_iface::~metric_iface() = default;

metric::metric(const std::string& name) : name_(name) {}

metric::~metric() = default;

hit_counter& metric::get_or_create_hit_counter(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = hits_.find(name);
  if (it == hits_.end()) it = hits_.emplace(name, std::make_shared<hit_counter>(name)).first;
  return *it->second;
}

mean_counter& metric::get_or_create_mean_counter(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = means_.find(name);
  if (it == means_.end()) it = means_.emplace(name, std::make_shared<mean_counter>(name)).first;
  return *it->second;
}

report::metric metric::collect() {
  report::metric out;
  std::uint64_t total = 0;
  std::lock_guard lock(mutex_);
  for (auto& [name, counter] : hits_) {
    auto taken = counter->consume();
    // A hit counter at 0, a mean counter without samples or a nested metric without events is left
    // out of the report. It stays in its map for later periods.
    if (taken.hit() == 0) continue;
    total += taken.hit();
    out.add_hit_counters()->Swap(&taken);
  }
  for (auto& [name, counter] : means_) {
    auto taken = counter->consume();
    if (taken.event_count() == 0) continue;
    total += taken.event_count();
    out.add_mean_counters()->Swap(&taken);
  }
  for (auto& [name, nested] : nested_) {
    auto taken = nested->collect();
    if (taken.event_count() == 0) continue;
    total += taken.event_count();
    out.add_nested_metrics()->Swap(&taken);
  }
  out.set_name(name_);
  out.set_event_count(total);
  return out;
}

}  // namespace cloud::velkit::statistic
