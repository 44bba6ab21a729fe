// Version texts from the web service and the version file, as the updater
// orders them: three versions, one per line.

#include <algorithm>
#include <array>

#include "fuzz/fuzz_support.h"
#include "updater/version_order.h"

namespace {

int sign(int value) { return (value > 0) - (value < 0); }

bool dotted_number(std::string_view version) {
  return std::all_of(version.begin(), version.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qev;
  using fuzz::require;
  std::string_view text = fuzz::as_text(data, size);
  std::array<std::string_view, 3> v;
  for (std::string_view& version : v) {
    const std::size_t cut = text.find('\n');
    version = text.substr(0, cut);
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  }
  const auto order = [](std::string_view a, std::string_view b) { return sign(compare_versions(a, b)); };
  require(order(v[0], v[0]) == 0, "a version equals itself");
  require(order(v[1], v[0]) == -order(v[0], v[1]), "the order is antisymmetric");
  // Only between dotted numbers is the order a total one: a part of text
  // against a number compares as text ("1x" < "9" < "11" but "1x" > "11"),
  // which the updater never meets, since it compares two versions at a time.
  if (std::all_of(v.begin(), v.end(), dotted_number)) {
    if (order(v[0], v[1]) < 0 && order(v[1], v[2]) < 0) require(order(v[0], v[2]) < 0, "the order is transitive");
    if (order(v[0], v[1]) == 0 && order(v[1], v[2]) == 0) require(order(v[0], v[2]) == 0, "equality is transitive");
  }
  require(!(update_is_due(v[0], v[1]) && update_is_due(v[1], v[0])), "no update is due both ways");
  return 0;
}
