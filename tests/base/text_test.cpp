#include "base/text.h"

#include <gtest/gtest.h>

namespace vek::text {
namespace {

TEST(Quote, EscapesLikeTheQVerb) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {std::string("\0", 1), "\"\\x00\""},
      {"\xff", "\"\\xff\""},                     // invalid byte shown as \x
      {"\xe2\x82", "\"\\xe2\\x82\""},            // truncated sequence: each byte
      {"\xc2\xa0", "\"\\u00a0\""},               // no-break space is not printable
      {"\xe2\x89\xa0 \xe2\x80\x94", "\"≠ —\""},  // printable non-ASCII kept
      {"\xf0\x9f\x98\x80", "\"😀\""},
      {"\xef\xbf\xbe", "\"\\ufffe\""},          // non-character
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // a format character above the BMP
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(QuoteRune, SingleQuotes) {
  EXPECT_EQ(QuoteRune('0'), "'0'");
  EXPECT_EQ(QuoteRune('\''), "'\\''");
  EXPECT_EQ(QuoteRune('"'), "'\"'");
  EXPECT_EQ(QuoteRune(0xFFFD), "'\xef\xbf\xbd'");
  EXPECT_EQ(QuoteRune('\n'), "'\\n'");
}

TEST(FloatFormats, JsonAndV) {
  struct Case {
    double v;
    std::string json, v_form;
  } cases[] = {
      {0, "0", "0"},
      {0.5, "0.5", "0.5"},
      {-3, "-3", "-3"},
      {1e-6, "0.000001", "1e-06"},
      {1e-7, "1e-7", "1e-07"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-05"},
      {123456, "123456", "123456"},
      {-1e6, "-1000000", "-1e+06"},
      {1e20, "100000000000000000000", "1e+20"},
      {1e21, "1e+21", "1e+21"},
      {1.5e300, "1.5e+300", "1.5e+300"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {-0.0, "-0", "-0"},
      {123.456, "123.456", "123.456"},
      {0.000123, "0.000123", "0.000123"},
      // Shortest digits, then zeros up to the decimal point: never the digits of the exact
      // binary value (123456789012345683968), which are no shorter but say more.
      {123456789012345680000.0, "123456789012345680000", "1.2345678901234568e+20"},
      {-123456789012345680000.0, "-123456789012345680000", "-1.2345678901234568e+20"},
      {999999999999999900000.0, "999999999999999900000", "9.999999999999999e+20"},
      {9007199254740993.0, "9007199254740992", "9.007199254740992e+15"},
      {1180591620717411303424.0, "1.1805916207174113e+21", "1.1805916207174113e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {5e-324, "5e-324", "5e-324"},
      {1.25e-10, "1.25e-10", "1.25e-10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatJSON(c.v), c.json) << c.v;
    EXPECT_EQ(FormatFloatV(c.v), c.v_form) << c.v;
  }
}

TEST(FloatFormats, FixedTwoIsCorrectlyRounded) {
  EXPECT_EQ(FormatFixed2(10), "10.00");
  EXPECT_EQ(FormatFixed2(10.01), "10.01");
  EXPECT_EQ(FormatFixed2(0.125), "0.12");  // exact tie rounds to even
  EXPECT_EQ(FormatFixed2(0.135), "0.14");  // binary value lies above the tie
  EXPECT_EQ(FormatFixed2(1.005), "1.00");  // binary value lies below the tie
  EXPECT_EQ(FormatFixed2(-0.004), "-0.00");
}

TEST(HexByte, NoLeadingZero) {
  EXPECT_EQ(HexByte(0xe7), "0xe7");
  EXPECT_EQ(HexByte(0x01), "0x1");
  EXPECT_EQ(HexByte(0x00), "0x0");
}

TEST(Utf8, ReplacementPerIllFormedByte) {
  EXPECT_EQ(ToValidUtf8("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_EQ(ToValidUtf8("\xe2\x82z"), "\xef\xbf\xbd\xef\xbf\xbdz");
  EXPECT_EQ(ToValidUtf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  EXPECT_EQ(ToValidUtf8("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");                  // overlong
  EXPECT_TRUE(IsValidUtf8("ok ≠ —"));
  EXPECT_FALSE(IsValidUtf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

TEST(PercentDecode, EscapesAndTheirFaults) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view out;  // or, when !ok, the text from the bad "%"
  };
  const Case cases[] = {
      {"a%3Ab%3a+c", true, "a:b:+c"},
      {"%2F%00", true, std::string_view("/\0", 2)},
      {"", true, ""},
      {"x%zz", false, "%zz"},
      {"x%4", false, "%4"},
      {"%", false, "%"},
      {"ok%41%g1", false, "%g1"},
      {"%%41", false, "%%41"},  // an escape's digits are never the next escape's "%"
      {"%41%", false, "%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    std::size_t bad_at = 99;
    ASSERT_EQ(PercentDecode(c.in, out, bad_at), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.out);
      EXPECT_EQ(FindBadEscape(c.in), std::string_view::npos);
    } else {
      EXPECT_EQ(c.in.substr(bad_at), c.out);
      EXPECT_EQ(FindBadEscape(c.in), bad_at);
    }
  }
}

TEST(Cat, StringsAndIntegers) {
  EXPECT_EQ(Cat("receipt[", 3, "] of ", std::uint64_t{18446744073709551615u}, ' ', -5),
            "receipt[3] of 18446744073709551615 -5");
}

}  // namespace
}  // namespace vek::text
