// The embedding program's receiver of the library's log lines. The library only keeps the
// pointer (it never frees a handler) and calls it on whichever thread writes a record, or on
// its logging thread in asynchronous mode, never twice at once. A handler may call the
// library (check, change settings, send payloads); the lines those calls write come after
// the line being handled, once the handler has returned. A handler must not install or
// remove a handler from inside its own call. The slot order is part of the contract.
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
