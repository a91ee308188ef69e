// Integers read from JSON texts the double is given (scenario files, the client's WebSocket
// messages): only JSON integers within the target type's range. nlohmann's own get<T>()
// converts a float with a plain cast (undefined beyond the range) and wraps an integer.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

namespace cloud_double {

template <typename T>
std::optional<T> integer_value(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (std::in_range<T>(number)) return static_cast<T>(number);
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (std::in_range<T>(number)) return static_cast<T>(number);
  }
  return std::nullopt;
}

}  // namespace cloud_double
