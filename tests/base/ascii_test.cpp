#include "base/ascii.h"

#include <gtest/gtest.h>

namespace vek::ascii {
namespace {

TEST(Ascii, HexValue) {
  const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15}, {'f', 15},
                                        {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'\xff', -1}};
  for (auto [c, want] : cases) EXPECT_EQ(HexValue(c), want) << c;
}

TEST(Ascii, CaseFolding) {
  EXPECT_TRUE(EqualFold("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_FALSE(EqualFold("abc", "ab"));
  // Only ASCII letters fold: '@' and '`' sit next to 'A' and 'a', bytes above 0x7f are left.
  EXPECT_FALSE(EqualFold("@", "`"));
  EXPECT_FALSE(EqualFold("\xc4", "\xe4"));
  EXPECT_EQ(ToLower("MiXeD-1\xc4"), "mixed-1\xc4");
  EXPECT_EQ(ToUpper('q'), 'Q');
  EXPECT_TRUE(HasPrefixFold("HTTPS://x", "https://"));
  EXPECT_FALSE(HasPrefixFold("http", "https"));
}

}  // namespace
}  // namespace vek::ascii
