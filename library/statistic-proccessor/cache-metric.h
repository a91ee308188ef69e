// The lookups and hits of one result cache ("url_cache" or "detect_cache"); the hit ratio
// over an interval is "hit" / "access". Safe from any thread.
#pragma once

#include <string>

#include "statistic-proccessor/metric.h"

namespace cloud::velkit {

class cache_metric : public statistic::metric {
 public:
  explicit cache_metric(const std::string& name);
  ~cache_metric() override;

  void inc_access();
  void inc_hit();
};

}  // namespace cloud::velkit
