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
  virtual void on_log(const char* text, qvlog::level level) = 0;
};

}  // namespace cloud::velkit
