/*
 * Adds the access and hit counts of a cache to the base metric report, emptying each counter as it
 * is read.
 */
#include "metrics/cache-metric.h"

namespace cloud::velkit {

cache_metric::cache_metric(const std::string& name) : metric(name) {}

cache_metric::~cache_metric() = default;

statistic::report::metric cache_metric::collect() {
  auto out = metric::collect();
  for (auto* counter : {&access_, &hit_}) {
    auto taken = counter->consume();
    // A counter that saw nothing in the interval stays out of the report.
    if (taken.hit() == 0) continue;
    out.set_event_count(out.event_count() + taken.hit());
    out.add_hit_counters()->Swap(&taken);
  }
  return out;
}

}  // namespace cloud::velkit
