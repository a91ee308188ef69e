// Scopes that hold the log records a thread writes until they end (the logger, logger.h,
// sends them on): a record_hold around code that logs while it holds a lock, a work_unit
// around one call of a library's interface.
#pragma once

#include "velinor/export.h"

namespace qvlog {

// While one lives on a thread, the records that thread writes through any logger are held on
// the thread instead of being delivered or queued; when the outermost one ends they go, in
// the order written: delivered (synchronous mode) or queued (asynchronous mode) there, or,
// through a logger that delivers at work units only (logger::set_unit_delivery), handed to
// its logging thread. A logger is kept alive while a record of it is held. A record written
// by an appender while it delivers is held the same way. Costs a thread-local counter update
// on each side; made and destroyed on one thread.
class VELINOR_API record_hold {
 public:
  record_hold() noexcept;
  ~record_hold();
  record_hold(const record_hold&) = delete;
  record_hold& operator=(const record_hold&) = delete;
};

// One call of a library's interface on the caller's thread: the records it writes are held
// as under a record_hold, and when the outermost hold of the thread is a work_unit they are
// delivered (or queued) on this thread as it ends, also through a logger that delivers at
// work units only. Its end is where the caller holds none of the library's locks.
class VELINOR_API work_unit {
 public:
  work_unit() noexcept;
  ~work_unit();
  work_unit(const work_unit&) = delete;
  work_unit& operator=(const work_unit&) = delete;
};

// True while this thread runs an appender of any logger: a log handler, or code it calls.
VELINOR_API bool delivering_on_this_thread() noexcept;

}  // namespace qvlog
