/*
 * Trims, formats, repairs, escapes and hashes byte strings, with no state between calls. The two
 * UTF-8 walkers advance by the length utf8proc_iterate returns, or by one byte when it reports an
 * error, so their loops end on malformed input too. The validity test is built on the repair, and
 * both hash functions share one template.
 */
#include "base/text.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <array>
#include <charconv>
#include <cmath>

namespace qev {

std::string_view strip_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // The result points into the caller's bytes and must not outlive them.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // An explicit range, unlike tolower, ignores the locale and leaves UTF-8 bytes alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string shortest_decimal(double value) {
  std::array<char, 64> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  // to_chars writes no terminator, so `end` bounds the text.
  std::string out(buffer.data(), ec == std::errc() ? end : buffer.data());
  // 2.0 arrives as "2" and becomes "2.0"; "1e+20" stays, as do inf and nan.
  if (std::isfinite(value) && out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

// The repair copies valid text unchanged, so any difference means something was replaced. A U+FFFD
// already in the input passes.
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
    // A NUL decodes as an ordinary one-byte character, so the error branch above misses it.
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

std::string printable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t code = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &code);
    if (n <= 0) {
      out += "\xEF\xBF\xBD";  // as to_valid_utf8 mends it
      // Replaces the error code, so the shared step below skips just the bad byte.
      n = 1;
    } else if (code == '\n') {
      out += "\\n";
    } else if (code == '\t') {
      out += "\\t";
    } else if (code < 0x20 || code == 0x7F) {
      out += fmt::format("\\x{:02x}", code);
    } else if (code >= 0x80 && code < 0xA0) {
      out += fmt::format("\\u{:04x}", code);
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    p += n;
    left -= n;
  }
  return out;
}

std::string hex_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char byte : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(byte));
  return out;
}

std::string first_line(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return "";
  text.remove_prefix(start);
  // Without a line end the search gives npos and substr takes the rest.
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}

namespace {

// `Hash` must be unsigned, so that the product wraps at its width. Empty input returns `basis`.
template <typename Hash>
Hash fnv1a(std::string_view bytes, Hash basis, Hash prime) {
  Hash hash = basis;
  for (const char c : bytes) {
    // Without the cast, a negative char would sign-extend and flip the higher bits too.
    hash ^= static_cast<unsigned char>(c);
    hash *= prime;
  }
  return hash;
}

}  // namespace

std::string fnv1a_32_hex(std::string_view bytes) {
  return fmt::format("{:08x}", fnv1a<std::uint32_t>(bytes, 2166136261U, 16777619U));
}

std::string fnv1a_64_hex(std::string_view bytes) {
  return fmt::format("{:016x}", fnv1a<std::uint64_t>(bytes, 14695981039346656037ULL, 1099511628211ULL));
}

}  // namespace qev
