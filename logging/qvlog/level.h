// Severity levels of the logging library: lower is more severe. A record is logged when
// 2 <= level <= the sink's threshold; a threshold of 0 logs nothing. The levels and the
// delivery modes are part of the library's public interface.
#pragma once

#include "velinor/log_level.h"
