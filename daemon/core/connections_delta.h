// The process-wide count of client connections as a notification: every client connection
// emits +1 when it is created and -1 when it is destroyed, on the event loop.
#pragma once

#include "nd_signal.h"

namespace nd {

extern signal_t<void(int)> connections_delta;

}  // namespace nd
