#include "base/ascii.h"

#include <gtest/gtest.h>

#include <tuple>

namespace vek::ascii {
namespace {

TEST(Ascii, HexValue) {
  const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15}, {'f', 15},
                                        {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'\xff', -1}};
  for (auto [c, want] : cases) {
    EXPECT_EQ(HexValue(c), want) << c;
    EXPECT_EQ(IsHexDigit(c), want >= 0) << c;
  }
}

TEST(Ascii, HexDigitOfLowFourBits) {
  const std::tuple<unsigned, char, char> cases[] = {
      {0, '0', '0'},
      {9, '9', '9'},
      {10, 'a', 'A'},
      {15, 'f', 'F'},
      // Only the low four bits count, so a shifted byte needs no mask at the call.
      {0x1b, 'b', 'B'},
      {0xfffffff0u, '0', '0'}};
  for (auto [v, lower, upper] : cases) {
    EXPECT_EQ(HexDigit(v), lower) << v;
    EXPECT_EQ(HexDigitUpper(v), upper) << v;
  }
  for (int v = 0; v < 16; ++v) EXPECT_EQ(HexValue(HexDigit(v)), v);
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
