/*
 * Checks that to_valid_utf8 puts U+FFFD in place of NUL and of bytes that are not valid UTF-8, one
 * for each such byte.
 */
#include "engine/text.h"

#include <gtest/gtest.h>

namespace qev {
namespace {

TEST(TextTest, InvalidBytesAndNulBecomeReplacementCharactersAndValidTextStays) {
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
    // Both functions must agree: a text is valid exactly when converting leaves it unchanged, so
    // NUL counts as invalid here.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace qev
