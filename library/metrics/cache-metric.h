// The lookups and hits of one result cache ("url_cache" or "detect_cache"); the hit ratio
// over an interval is "hit" / "access". Safe from any thread; every cache look-up counts
// here, so an increment is one relaxed atomic add on the counting thread's own cache line
// (the counters are resolved once, when the metric is made).
#pragma once

#include <string>

#include "metrics/metric.h"

namespace cloud::velkit {

class cache_metric : public statistic::metric {
 public:
  explicit cache_metric(const std::string& name);
  ~cache_metric() override;

  void inc_access() { access_.hit(); }
  void inc_hit() { hit_.hit(); }

  // What metric::collect reports, with the "access" and "hit" counters among the hit
  // counters when they counted anything.
  statistic::report::metric collect() override;

 private:
  statistic::striped_hit_counter access_{"access"};
  statistic::striped_hit_counter hit_{"hit"};
};

}  // namespace cloud::velkit
