#include "updater/version_order.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace qev {
namespace {

bool all_digits(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int sign(int value) { return (value > 0) - (value < 0); }

// By value without converting: a version part may hold more digits than any
// integer type, and a published "1.00000000000000000001" must not overflow.
int compare_numbers(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view digits) {
    const auto first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : digits.substr(first);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return sign(a.compare(b));
}

int compare_parts(std::string_view a, std::string_view b) {
  if (all_digits(a) && all_digits(b)) return compare_numbers(a, b);
  return sign(a.compare(b));
}

// The text up to the next dot, and `rest` moved past it; nothing is left
// once the last part is taken.
std::string_view next_part(std::string_view& rest, bool& more) {
  const auto dot = rest.find('.');
  const std::string_view part = rest.substr(0, dot);
  more = dot != std::string_view::npos;
  rest = more ? rest.substr(dot + 1) : std::string_view();
  return part;
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  bool more_a = true;
  bool more_b = true;
  while (more_a && more_b) {
    const std::string_view part_a = next_part(a, more_a);
    const std::string_view part_b = next_part(b, more_b);
    if (const int order = compare_parts(part_a, part_b); order != 0) return order;
  }
  if (more_a == more_b) return 0;
  return more_a ? 1 : -1;
}

bool is_version_text(std::string_view text) {
  const auto allowed = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("._-+~").find(c) != std::string_view::npos;
  };
  return std::all_of(text.begin(), text.end(), allowed) &&
         std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool update_is_due(std::string_view remote, std::string_view local) {
  // A service that answered with nothing has no version to offer.
  if (remote.empty()) return false;
  return compare_versions(remote, local) > 0;
}

}  // namespace qev
