// The storage of the URL cache and the values it keeps: the verdicts of URLs under their
// keys (`results_`), and the hashes that the service reported as changed with the time of
// the report (`modified_`). A lookup drops a verdict older than a change recorded for any
// of its URL's part hashes.
#pragma once

#include <chrono>
#include <memory>

#include "check-result/check-result.h"
#include "qvlog/sink.h"
#include "url-tools/url-hash.h"

namespace cloud::velkit {

struct check_url_info {
  // When the query that answered the verdict was sent: a change recorded later makes it
  // stale.
  std::chrono::steady_clock::time_point result_time;
  check_url_result_value result;
  // The digest of the URL the verdict is for (url_tools::digest_url): a hit for another URL
  // with the same key is a miss.
  url_tools::url_digest digest = 0;
};

struct modified_url_info {
  // When the "remove_items" task that recorded the hash began.
  std::chrono::steady_clock::time_point modified_time;
};

// Two LRU stores of one URL cache; each locks itself.
template <typename Results, typename Modified>
struct url_cache {
  using results_type = Results;

  explicit url_cache(const qvlog::sublogger& logger)
      : results_(std::make_unique<Results>(logger)), modified_(std::make_unique<Modified>(logger)) {}

  const std::unique_ptr<Results> results_;
  const std::unique_ptr<Modified> modified_;
};

}  // namespace cloud::velkit
