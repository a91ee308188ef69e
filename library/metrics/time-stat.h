// The timings of one finished HTTP transfer as libcurl reports them, each a signed count of
// whole microseconds from the transfer's start. Filled by the REST transport, fed into the
// "rest" metric.
#pragma once

#include <cstdint>

namespace cloud::velkit {

struct time_stat {
  std::int64_t namelookup = 0;     // until the name was resolved
  std::int64_t connect = 0;        // until the TCP connection stood
  std::int64_t appconnect = 0;     // until the TLS handshake was done
  std::int64_t pretransfer = 0;    // until the transfer was about to begin
  std::int64_t starttransfer = 0;  // until the first byte of the answer
  std::int64_t total = 0;          // the whole transfer
  std::int64_t redirect = 0;       // time spent in redirects
};

}  // namespace cloud::velkit
