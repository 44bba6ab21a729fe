#include "updater/version_order.h"

#include <gtest/gtest.h>

#include <string>

namespace qev {
namespace {

struct Case {
  std::string newer;
  std::string older;
};

// Each pair both ways round: the order must be antisymmetric, and a
// comparison that always answered "newer" would fail the second half.
TEST(VersionOrderTest, NewerVersionsCompareGreaterEitherWayRound) {
  const Case cases[] = {
      {"1.10", "1.9"},
      {"2.0", "1.9"},
      {"1.2.0", "1.2"},
      {"1.2.1", "1.2"},
      {"10.0", "9.99.99"},
      {"1.0", "0"},
      {"0.1", "0"},
      {"0.0.1", "0"},
      {"3", "2.99"},
      {"1.010", "1.9"},  // leading zeros do not make a part smaller
      {"1.100000000000000000000000000000", "1.99999999999999999999999999999"},
      {"18446744073709551616", "18446744073709551615"},  // past 64 bits
      {"1.2b", "1.2a"},
      {"1.2-beta", "1.2"},  // a non-numeric part falls back to text order
      {"1.b", "1.10"},      // so does a part where only one side is a number
      {"1.2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.newer + " vs " + c.older);
    EXPECT_GT(compare_versions(c.newer, c.older), 0);
    EXPECT_LT(compare_versions(c.older, c.newer), 0);
    EXPECT_TRUE(update_is_due(c.newer, c.older));
    EXPECT_FALSE(update_is_due(c.older, c.newer));
  }
}

TEST(VersionOrderTest, SameVersionIsNoUpdate) {
  for (const std::string version : {"1.9", "0", "2.0.0", "1.2-beta", "007", "1.01"}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(compare_versions(version, version), 0);
    EXPECT_FALSE(update_is_due(version, version));
  }
  // The same value written differently is the same version.
  EXPECT_EQ(compare_versions("1.01", "1.1"), 0);
  EXPECT_EQ(compare_versions("1.0", "1.000"), 0);
  EXPECT_FALSE(update_is_due("1.01", "1.1"));
}

TEST(VersionOrderTest, EmptyRemoteVersionIsNeverAnUpdate) {
  for (const std::string local : {"0", "1.0", ""}) {
    SCOPED_TRACE(local);
    EXPECT_FALSE(update_is_due("", local));
  }
}

TEST(VersionOrderTest, OnlyAVersionIsAVersionText) {
  for (const char* version : {"2.0", "1.10", "3", "2.1.0-beta1", "1.0+build.7", "2.0~rc1", "2_0"}) {
    EXPECT_TRUE(is_version_text(version)) << version;
  }
  for (const char* other : {"", "<!DOCTYPE html>", "<html><body>2.0</body></html>", "2.0 beta", "2.0\n2.1", "2.0\t",
                            "../2.0", "2.0/../x", "2.0?x=1", "2.0#x", "2.0%20", "beta", "...", "2\xc3\xa9"}) {
    EXPECT_FALSE(is_version_text(other)) << other;
  }
}

}  // namespace
}  // namespace qev
