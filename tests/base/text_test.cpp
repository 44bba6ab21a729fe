/*
 * Runs tables of byte strings through the text helpers and compares each result exactly:
 * to_valid_utf8 together with is_valid_utf8, then printable_text and hex_bytes.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace qev {
namespace {

TEST(TextTest, InvalidBytesAndNulBecomeReplacementCharactersAndValidTextStays) {
  // U+FFFD in UTF-8, expected once per bad byte: the two bytes of the cut-off sequence give two,
  // the surrogate's three give three.
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain [exec x] {$HOME}", "plain [exec x] {$HOME}"},
      {"\xF0\x9F\x8E\xAC Now encoding \xE2\x9A\xA0\xEF\xB8\x8F",
       "\xF0\x9F\x8E\xAC Now encoding \xE2\x9A\xA0\xEF\xB8\x8F"},
      {"caf\xE9!", "caf" + r + "!"},            // Latin-1 byte
      {"\xE2\x9A", r + r},                      // cut-off sequence
      {std::string("a\0b", 3), "a" + r + "b"},  // NUL
      {"\xC0\xAF", r + r},                      // overlong form
      {"\xED\xA0\x80", r + r + r},              // surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out);
    // Valid means the conversion changes nothing, so a NUL counts as invalid here too.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(TextTest, PrintableTextShowsNamesAndEscapesWhatWouldSteerATerminal) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"\xF0\x9F\x8E\xAC caf\xC3\xA9 \\ [1m]", "\xF0\x9F\x8E\xAC caf\xC3\xA9 \\ [1m]"},
      {"caf\xE9 \xFF\xFE.mp4", "caf" + r + " " + r + r + ".mp4"},
      {"\x1B]0;title\x07\x1B[31mred", "\\x1b]0;title\\x07\\x1b[31mred"},
      {"line\nbreak\ttab\rreturn", "line\\nbreak\\ttab\\x0dreturn"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7F", "del\\x7f"},
      {"csi\xC2\x9B"
       "2J next\xC2\xA0space",
       "csi\\u009b2J next\xC2\xA0space"},  // C1 escaped, NBSP kept
      {"cut \xC2", "cut " + r},
  };
  // A literal backslash is not doubled, so the result is for reading, not for decoding back.
  for (const auto& c : cases) EXPECT_EQ(printable_text(c.in), c.out);
}

TEST(TextTest, HexBytesGiveTwoDigitsPerByte) {
  EXPECT_EQ(hex_bytes(""), "");
  // The length 5 keeps the NUL inside; 0xFF must give ff, not a sign-extended ffffffff.
  EXPECT_EQ(hex_bytes(std::string("a\0\xFF\x10/", 5)), "6100ff102f");
}

}  // namespace
}  // namespace qev
