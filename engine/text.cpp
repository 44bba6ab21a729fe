/*
 * Trims, lower-cases and prints text the same way whatever the locale, and mends broken UTF-8. The
 * validity check is the mending itself: bytes are valid when mending returns them unchanged, so
 * text with a NUL byte counts as invalid. Nothing is shared between calls.
 */
#include "engine/text.h"

#include <utf8proc.h>

#include <array>
#include <charconv>
#include <cmath>

namespace qev {

std::string_view strip_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string shortest_decimal(double value) {
  std::array<char, 64> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string out(buffer.data(), ec == std::errc() ? end : buffer.data());
  // A whole number can print without a point: 2.0 gives "2" and becomes "2.0". "1e+22" already
  // reads as a floating number, and nan and inf stay bare.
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
    // Moving on by a single byte finds the next good character: E2 82 41 gives two replacements,
    // then "A".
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
