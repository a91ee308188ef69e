// Holds the log records that a thread writes while it holds a lock, so that they reach the
// appenders only once the lock is released (the logger, logger.h, sends them on).
#pragma once

#include "velinor/export.h"

namespace qvlog {

// While one lives on a thread, the records that thread writes through any logger are held on
// the thread instead of being delivered or queued; when the outermost one ends they go, in
// the order written, as they would have gone then (delivered in synchronous mode, queued in
// asynchronous mode); a logger is kept alive while a record of it is held. Code that logs
// while it holds a lock that a caller of the library may need makes one before it takes the
// lock, so that the lines reach the appenders (and the embedding program's handler, which
// may call the library) after the lock is released. A record written by an appender while
// it delivers is held the same way. Costs a thread-local counter update on each side; made
// and destroyed on one thread.
class VELINOR_API record_hold {
 public:
  record_hold() noexcept;
  ~record_hold();
  record_hold(const record_hold&) = delete;
  record_hold& operator=(const record_hold&) = delete;
};

}  // namespace qvlog
