#pragma once
// Small text helpers shared by the engine and the window.

#include <cstdint>
#include <string>
#include <string_view>

namespace qev {

// Without the surrounding white space (blanks, tabs, line ends).
std::string_view strip_blanks(std::string_view text);

// ASCII letters lower-cased; every other byte as it is.
std::string to_lower_ascii(std::string_view text);

// The shortest decimal text that reads back as the same number, always with a
// fractional part: 1.0, 0.5, 1.25, 2.0.
std::string shortest_decimal(double value);

// True when the bytes decode as UTF-8 and hold no NUL.
bool is_valid_utf8(std::string_view bytes);

// Valid UTF-8: every byte sequence that does not decode becomes U+FFFD, and so
// does a NUL, which Tcl cannot hold as a plain byte.
std::string to_valid_utf8(std::string_view bytes);

// For a terminal or any line-oriented output: each byte sequence that does not
// decode as U+FFFD, and every control character (C0 with NUL, DEL and C1) as
// an escape ("\n", "\x1b", "\u009b"), so that a file name can neither break
// a line nor send the terminal a command.
std::string printable_text(std::string_view text);

// Two lower-case hex digits per byte: "caf\xe9" gives "636166e9".
std::string hex_bytes(std::string_view bytes);

// The first line of the text without the white space before it; "" for none.
std::string first_line(std::string_view text);

// FNV-1a of the bytes, as 8 or 16 lower-case hex digits: the same from one
// run of the program to the next, as names on disk made from it must be.
std::string fnv1a_32_hex(std::string_view bytes);
std::string fnv1a_64_hex(std::string_view bytes);

}  // namespace qev
