#include "base/json_numbers.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>

namespace qev {
namespace {

TEST(JsonNumbersTest, ANumberBecomesOnlyATypeThatHoldsIt) {
  using nlohmann::json;
  constexpr std::nullopt_t no = std::nullopt;
  const struct {
    const char* text;
    std::optional<long long> as_long_long;
    std::optional<unsigned long long> as_unsigned;
    std::optional<int> as_int;
    std::optional<double> as_double;
  } cases[] = {
      {"12", 12, 12u, 12, 12.0},
      {"0", 0, 0u, 0, 0.0},
      {"-0", 0, 0u, 0, 0.0},
      {"-1", -1, no, -1, -1.0},
      {"2147483648", 2147483648LL, 2147483648ULL, no, 2147483648.0},
      {"-2147483649", -2147483649LL, no, no, -2147483649.0},
      {"9223372036854775807", LLONG_MAX, 9223372036854775807ULL, no, 9223372036854775807.0},
      {"9223372036854775808", no, 9223372036854775808ULL, no, 9223372036854775808.0},
      {"-9223372036854775808", LLONG_MIN, no, no, -9223372036854775808.0},
      {"18446744073709551615", no, ULLONG_MAX, no, 18446744073709551615.0},
      // Beyond 64 bits JSON readers keep a real number: no integer type holds it.
      {"18446744073709551616", no, no, no, 18446744073709551616.0},
      {"-9223372036854775809", no, no, no, -9223372036854775809.0},
      // A claim's start time as a fuzzer wrote it: far beyond any integer.
      {"1796999E69", no, no, no, 1796999E69},
      {"-1e300", no, no, no, -1e300},
      // Written as reals: not integers, whatever their value.
      {"12.0", no, no, no, 12.0},
      {"1e3", no, no, no, 1000.0},
      {"0.5", no, no, no, 0.5},
      {"\"12\"", no, no, no, no},
      {"true", no, no, no, no},
      {"null", no, no, no, no},
      {"[12]", no, no, no, no},
  };
  for (const auto& c : cases) {
    const json value = json::parse(c.text);
    EXPECT_EQ(json_number_as<long long>(value), c.as_long_long) << c.text;
    EXPECT_EQ(json_number_as<unsigned long long>(value), c.as_unsigned) << c.text;
    EXPECT_EQ(json_number_as<int>(value), c.as_int) << c.text;
    EXPECT_EQ(json_number_as<double>(value), c.as_double) << c.text;
  }
  // What no JSON text holds, but a value made in the program may.
  EXPECT_FALSE(json_number_as<double>(json(std::numeric_limits<double>::infinity())));
  EXPECT_FALSE(json_number_as<double>(json(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_FALSE(json_number_as<float>(json(1e300)));
  EXPECT_EQ(json_number_as<float>(json(0.5)), 0.5f);
}

}  // namespace
}  // namespace qev
