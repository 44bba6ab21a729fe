/*
 * Reads one environment variable strictly: a value that is not wholly a number counts as unset.
 */
#include "base/test_lengths.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace qev {

std::optional<std::chrono::seconds> test_seconds_from_environment(const char* name, long long least) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  const std::string_view digits(text);
  long long seconds = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // from_chars stops at the first character it cannot use: "5s" gives 5 with `end` before the "s",
  // so it is refused.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || seconds < least) {
    return std::nullopt;
  }
  return std::chrono::seconds(seconds);
}

}  // namespace qev
