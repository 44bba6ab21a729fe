#pragma once
// Numbers from JSON that others wrote (claims on shared storage, ffprobe's
// answers). A JSON number becomes a C++ value only when that value holds it:
// an integer in range where an integer is meant, a finite number where a real
// one is. Converting anything else would be undefined behaviour (a double
// beyond long long) or a silent wrap (a negative count as unsigned), so such
// input is refused and the caller treats it as unreadable.

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace qev {

template <typename Number>
std::optional<Number> json_number_as(const nlohmann::json& value) {
  if constexpr (std::is_floating_point_v<Number>) {
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();  // from an integer: rounded, never undefined
    if (!std::isfinite(number) || std::fabs(number) > static_cast<double>(std::numeric_limits<Number>::max())) {
      return std::nullopt;
    }
    return static_cast<Number>(number);
  } else {
    static_assert(std::is_integral_v<Number> && !std::is_same_v<Number, bool>, "a number type");
    // 12.0 and 1e3 are written as reals: not an integer, whatever their value.
    if (value.is_number_unsigned()) {
      const std::uint64_t number = value.get<std::uint64_t>();
      if (std::in_range<Number>(number)) return static_cast<Number>(number);
    } else if (value.is_number_integer()) {
      const std::int64_t number = value.get<std::int64_t>();
      if (std::in_range<Number>(number)) return static_cast<Number>(number);
    }
    return std::nullopt;
  }
}

}  // namespace qev
