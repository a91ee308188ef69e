/*
 * Counts a cache's lookups and hits in two hit counters of the base metric, named "access" and
 * "hit", each created on its first use.
 */
#include "statistic-proccessor/cache-metric.h"

namespace cloud::velkit {

cache_metric::cache_metric(const std::string& name) : metric(name) {}

cache_metric::~cache_metric() = default;

void cache_metric::inc_access() {
  get_or_create_hit_counter("access").hit();
}

void cache_metric::inc_hit() {
  get_or_create_hit_counter("hit").hit();
}

}  // namespace cloud::velkit
