// The log levels and delivery modes of the library's log as an embedding program sees them:
// the level handed to a log handler with each line, the threshold it sets and the mode.
#pragma once

#include <cstdint>

namespace qvlog {

// Lower is more severe. A record is logged when 2 <= level <= the threshold; a threshold of
// 0 logs nothing.
using level = std::int32_t;

namespace levels {
inline constexpr level ftl = 2;
inline constexpr level err = 3;
inline constexpr level wrn = 4;
inline constexpr level ntc = 5;
inline constexpr level inf = 6;
inline constexpr level trc = 7;
inline constexpr level trc1 = 8;
inline constexpr level trc2 = 9;
inline constexpr level trc3 = 10;
inline constexpr level dbg = 11;
inline constexpr level dbg1 = 12;
inline constexpr level dbg2 = 13;
inline constexpr level dbg3 = 14;
}  // namespace levels

// sync: a call's lines reach the handler on the caller's thread as the call returns, the
// library's own threads' lines on its logging thread; async: every line is queued for the
// logging thread.
enum class log_mode : std::int32_t { sync = 0, async = 1 };

}  // namespace qvlog
