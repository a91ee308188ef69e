// The embedding program's receiver of the library's log lines. The library only keeps the
// pointer (it never frees a handler) and never calls it twice at once, nor while it holds a
// lock of its own; none of the library's own threads ever waits for a handler:
// - synchronous mode (the default): the lines that a call of the library writes on the
//   calling thread reach the handler on that thread when the call is over, just before it
//   returns; the lines of the library's own threads (its task pools, its HTTP worker, its
//   WebSocket channel) reach it on the library's logging thread;
// - asynchronous mode: every line reaches it on the logging thread; a call that ends while
//   the queue of lines waiting for the handler is full (1024) waits for room.
// A call keeps back only the lines of its own steps until it is over: a check at the most
// detailed level writes four or five, whatever its time-out and however busy the client. A
// call that drives the HTTP transfers on its own thread (while no other thread does, a
// check drives every check's transfer, its own among them) does the HTTP worker's work, and
// the lines written meanwhile are the worker's: they reach the handler on the logging thread
// as they are written.
// Each thread's lines come in the order written, also across a change of the log mode:
// after a switch to synchronous mode, the lines of a thread whose earlier lines still wait
// for the logging thread follow them there (only as long as those wait, however many clients
// the thread has used). None is dropped while a handler is installed and keeps up
// (release() delivers what the library's threads wrote before it goes). The lines that never
// wait for room in the queue (the library's threads' lines, those a call writes while it
// drives other callers' transfers, and those that another client's handler makes on its
// logging thread) go beyond a full queue by 1024 lines at most: past that they are dropped,
// and one warning line, "dropped <count> log records: the log queue was full", follows the
// lines kept once the logging thread has taken them out. The calls with which
// a program ends its work (the checks, the settings' setters, the payload sends,
// set_log_level(), set_log_mode(), stop(), release()) work and deliver their lines also
// during exit: from an atexit handler, or the destructor of a static object or of a
// thread-local object while its thread ends. Handlers of several clients may call each
// other's clients, in either log mode: no logging thread ever waits for room in a client's
// queue of lines (the ceiling above bounds what it adds there).
//
// release(), set_log_handler(), set_log_handler_ex() and reset_log_handler() first wait
// until the logging thread has delivered the lines written before them: a handler that
// blocks (on the logging thread) makes them wait as long as it blocks, without limit.
//
// A handler may call the library: the checks (full and cached), check_tls_material(), the
// settings' setters, settings(), the payload sends, set_log_level(), set_log_mode() and the release of results
// and settings objects. The lines those calls write come after the line being handled, once
// the handler has returned. These calls would wait for the delivery that is running the
// handler, and are refused from inside any handler with the error line "<operation> refused:
// called from inside a log handler": connect(), async_connect(), set_log_handler(),
// set_log_handler_ex() and reset_log_handler() answer 4 (rc::internal_error) and change
// nothing; stop() and release() do nothing (call them from outside the handler). The slot
// order is part of the contract.
#pragma once

#include "velinor/export.h"
#include "velinor/log_level.h"

namespace cloud::velkit {

// Slots: destructor, on_log.
class VELINOR_API log_handler_iface {
 public:
  virtual ~log_handler_iface() = default;
  // One formatted line and its level; the text is valid only during the call.
  //
  // A handler that calls the library from every line never stops at debug level, nor while
  // its calls fail: each call writes lines of its own, which reach the handler in turn (a
  // check answered from the cache logs its verdict at debug level, "check url result for
  // ..."; a failed check logs "failed to check_url ..." at error level). Call back only for
  // the lines that ask for it, chosen by their text, never for the lines of its own calls.
  virtual void on_log(const char* text, qvlog::level level) = 0;
};

}  // namespace cloud::velkit
