#include "engine/text.h"

#include <utf8proc.h>

#include <array>
#include <charconv>
#include <cmath>

namespace qev {

std::string shortest_decimal(double value) {
  std::array<char, 64> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string out(buffer.data(), ec == std::errc() ? end : buffer.data());
  if (std::isfinite(value) && out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

bool is_valid_utf8(std::string_view bytes) { return to_valid_utf8(bytes) == bytes; }

std::string to_valid_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(bytes.size());
  while (left > 0) {
    utf8proc_int32_t code = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &code);
    if (n <= 0) {
      out += kReplacement;  // one replacement per undecodable byte
      ++p;
      --left;
      continue;
    }
    if (code == 0) {
      out += kReplacement;
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace qev
