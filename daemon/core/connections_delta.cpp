#include "connections_delta.h"

namespace nd {

signal_t<void(int)> connections_delta;

}  // namespace nd
