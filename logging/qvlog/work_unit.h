// The scope of one call of a library's interface on the caller's thread, for the log
// (the logger, logger.h, sends its records on).
#pragma once

#include "velinor/export.h"

namespace qvlog {

// While one lives on a thread, the records that thread writes through any logger are held on
// the thread instead of being delivered or queued; when the outermost one ends they go, in
// the order written, on this thread: delivered (synchronous mode) or queued (asynchronous
// mode), also through a logger that delivers at work units only (logger::set_unit_delivery).
// Its end is where the caller holds none of the library's locks. A logger is kept alive while
// a record of it is held; a record written by an appender while it delivers is held the same
// way. Costs a thread-local counter update on each side; made and destroyed on one thread.
//
// Works at every moment of the thread's life, also while the process or the thread exits
// (from an atexit handler, a static object's destructor, a thread-local object's destructor):
// the thread's state lives in thread-locals that exit never destroys.
class VELINOR_API work_unit {
 public:
  work_unit() noexcept;
  ~work_unit();
  work_unit(const work_unit&) = delete;
  work_unit& operator=(const work_unit&) = delete;
};

// Work that a thread does for others inside its work unit (a caller that drives every
// caller's HTTP transfers while no other thread does). While one lives on the thread, the
// records it writes through a logger with unit delivery go to that logger's logging thread,
// as the records of the library's own threads do, instead of into the unit: a unit holds its
// own records only, however long the work for others lasts. Never waits. Through a logger
// without unit delivery (or whose logging thread has ended) records are held as usual.
class VELINOR_API work_for_others {
 public:
  work_for_others() noexcept;
  ~work_for_others();
  work_for_others(const work_for_others&) = delete;
  work_for_others& operator=(const work_for_others&) = delete;
};

// True while this thread runs an appender of any logger: a log handler, or code it calls.
VELINOR_API bool delivering_on_this_thread() noexcept;

}  // namespace qvlog
