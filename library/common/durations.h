// Duration arithmetic that saturates instead of overflowing: a setting of many seconds
// becomes the largest nanosecond count rather than a negative or wrapped one. Pure
// functions; any thread.
#pragma once

#include <chrono>
#include <limits>
#include <ratio>
#include <type_traits>
#include <utility>

namespace cloud::velkit::utils {

// Converts `from` to the duration type To, clamping to To's range. Integer counts only;
// a conversion to a coarser unit truncates toward zero like std::chrono::duration_cast.
template <typename To, typename Rep, typename Period>
constexpr To saturating_duration_cast(const std::chrono::duration<Rep, Period>& from) {
  using to_rep = typename To::rep;
  using factor = std::ratio_divide<Period, typename To::period>;
  static_assert(std::is_integral_v<Rep> && std::is_integral_v<to_rep>, "integer durations only");
  static_assert(factor::num == 1 || factor::den == 1, "one unit must be a whole multiple of the other");
  constexpr auto lowest = std::numeric_limits<to_rep>::min();
  constexpr auto highest = std::numeric_limits<to_rep>::max();
  const Rep count = from.count();
  if constexpr (factor::den == 1) {
    // Finer (or equal) target: multiply, unless the product leaves the target's range.
    constexpr auto num = static_cast<to_rep>(factor::num);
    if (std::cmp_greater(count, highest / num)) return To(highest);
    if (std::cmp_less(count, lowest / num)) return To(lowest);
    return To(static_cast<to_rep>(count) * num);
  } else {
    const auto quotient = count / static_cast<std::common_type_t<Rep, std::intmax_t>>(factor::den);
    if (std::cmp_greater(quotient, highest)) return To(highest);
    if (std::cmp_less(quotient, lowest)) return To(lowest);
    return To(static_cast<to_rep>(quotient));
  }
}

// Seconds (of any integer width) to nanoseconds, saturated.
template <typename Rep>
constexpr std::chrono::nanoseconds seconds_to_nanoseconds(Rep seconds) {
  return saturating_duration_cast<std::chrono::nanoseconds>(std::chrono::duration<Rep>(seconds));
}

// `point + delay`, clamped to the clock's smallest and largest time points.
template <typename Clock, typename Duration>
constexpr std::chrono::time_point<Clock, Duration> saturating_add(std::chrono::time_point<Clock, Duration> point,
                                                                  Duration delay) {
  using point_t = std::chrono::time_point<Clock, Duration>;
  const auto since_epoch = point.time_since_epoch();
  if (delay > Duration::zero() && since_epoch > Duration::max() - delay) return point_t::max();
  if (delay < Duration::zero() && since_epoch < Duration::min() - delay) return point_t::min();
  return point + delay;
}

}  // namespace cloud::velkit::utils
