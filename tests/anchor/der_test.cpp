// The DER reader: every malformed length or tag is refused, and the primitive types read
// only their canonical forms.
#include "anchor/der.h"

#include <gtest/gtest.h>

#include <string>

namespace vek::anchor::der {
namespace {

using namespace std::string_literals;

// Each case must fail with exactly the quoted text, so the order of the reader's checks matters.
// An empty input and a lone tag byte report truncation before any length is read. A five-byte
// length form is refused as too large without looking at the data. A four-byte one is read in full
// and only then compared with the bytes left.
TEST(DerTest, ReadElementRefusesMalformedFraming) {
  struct Case {
    std::string in;
    std::string error;
  };
  const Case cases[] = {
      {""s, "der: truncated element"},
      {"\x30"s, "der: truncated element"},
      {"\x30\x80\x00\x00"s, "der: indefinite length"},
      {"\x04\x81\x05hello"s, "der: non-minimal length"},
      {"\x04\x82\x00\x05hello"s, "der: non-minimal length"},
      {"\x04\x85\x01\x00\x00\x00\x00"s, "der: length too large"},
      {"\x04\x84\xff\xff\xff\xff"s, "der: length exceeds data"},
      {"\x04\x06hello"s, "der: length exceeds data"},
      {"\x04\x82\x01"s, "der: truncated length"},
      {"\x1f\x80\x01\x00"s, "der: non-minimal tag number"},
      {"\x1f\x1e\x00"s, "der: non-minimal tag number"},
      {"\x1f\x81\x81\x81\x81\x01\x00"s, "der: tag number too large"},
      {"\x1f\x81"s, "der: truncated tag"},
  };
  // Messages are compared in full, so rewording one in the reader breaks these cases; the input is
  // printed on failure because it is binary.
  for (const Case& c : cases) {
    std::string_view in = c.in;
    auto e = ReadElement(in);
    ASSERT_FALSE(e) << testing::PrintToString(c.in);
    EXPECT_EQ(e.error().Text(), c.error) << testing::PrintToString(c.in);
  }
}

// The length bytes 0x82 0x01 0x2c give 1*256 + 44 = 300, so the first element's full span is 1 tag
// byte, 3 length bytes and 300 contents, 304.
TEST(DerTest, ReadElementSplitsAndAdvances) {
  std::string long_contents(300, 'x');
  // Tag 0xbf has all five low bits set, so its number follows in base 128: 0x81 0x00 is 1*128 + 0
  // = 128, and its top three bits, 0xa0, are kept as class_bits.
  std::string data = "\x04\x82\x01\x2c"s + long_contents + "\xbf\x81\x00\x02\x05\x00"s + "tail";
  std::string_view in = data;
  auto a = ReadElement(in);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Is(kOctetString));
  EXPECT_EQ(a->contents, long_contents);
  EXPECT_EQ(a->full.size(), 304u);
  auto b = ReadElement(in);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->class_bits, 0xa0);
  EXPECT_EQ(b->number, 128u);
  EXPECT_EQ(b->contents, "\x05\x00"s);
  // ReadElement moves the view past each element it returns, leaving whatever follows untouched.
  EXPECT_EQ(in, "tail");

  const std::string one = "\x02\x01\x05"s;
  Reader r(one);
  EXPECT_TRUE(r.PeekIs(kInteger));
  // A separate Reader takes the failing Expect so that r still stands before the integer; r's
  // later Expect succeeding also shows that PeekIs consumed nothing.
  auto wrong = Reader(one).Expect(kOctetString);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "der: unexpected tag 0x02, want 0x04");
  ASSERT_TRUE(r.Expect(kInteger));
  // Once the only element is consumed, Next reports a missing element, not truncation.
  EXPECT_EQ(r.Next().error().Text(), "der: missing element");
}

// Contents are two's complement. A leading 0x00 is kept only before a byte with its top bit set
// (0x00 0x80 is 128); 0x00 0x01 could be written 0x01 and is refused. More than eight bytes never
// fits.
TEST(DerTest, IntegersMustBeMinimal) {
  struct Case {
    std::string contents;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"\x00"s, 0},
      {"\x7f"s, 127},
      {"\x00\x80"s, 128},
      {"\xff"s, -1},
      {"\xff\x7f"s, -129},
      {"\x7f\xff\xff\xff\xff\xff\xff\xff"s, INT64_MAX},
      {"\x80\x00\x00\x00\x00\x00\x00\x00"s, INT64_MIN},
      {""s, std::nullopt},
      {"\x00\x01"s, std::nullopt},
      {"\xff\x80"s, std::nullopt},
      {"\x00\x80\x00\x00\x00\x00\x00\x00\x00"s, std::nullopt},  // 9 bytes
  };
  for (const Case& c : cases) {
    // Every case is under 128 bytes, so one short-form length byte is the size itself.
    std::string enc = "\x02"s + static_cast<char>(c.contents.size()) + c.contents;
    std::string_view in = enc;
    auto e = ReadElement(in);
    ASSERT_TRUE(e);
    auto v = ParseInt64(*e);
    EXPECT_EQ(v.has_value(), c.value.has_value()) << testing::PrintToString(c.contents);
    if (v && c.value) {
      EXPECT_EQ(*v, *c.value);
    }
  }
}

TEST(DerTest, ObjectIdentifiers) {
  for (std::string dotted : {"1.2.840.113549.1.7.2", "2.16.840.1.101.3.4.2.1", "0.0", "1.39",
                             "2.999.18446744073709551615"}) {
    EXPECT_EQ(Oid::FromDotted(dotted).String(), dotted);
  }
  // The arcs 1 and 2 share one byte, 40*1 + 2 = 0x2a, and 840 takes two base-128 bytes, 6*128 +
  // 72.
  EXPECT_EQ(Oid::FromDotted("1.2.840.113549.1.7.2").Bytes(),
            "\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02"s);
  // An arc of 128 bits (a UUID-based identifier) prints in full.
  std::string uuid_oid = "\x06\x14\x69\x83"s + std::string(17, '\xff') + "\x7f";
  std::string_view in = uuid_oid;
  auto el = ReadElement(in);
  ASSERT_TRUE(el);
  auto oid = Oid::Parse(*el);
  ASSERT_TRUE(oid);
  // The arc's bytes carry 2 + 17*7 + 7 = 128 one bits, so it prints as 2^128 - 1.
  EXPECT_EQ(oid->String(), "2.25.340282366920938463463374607431768211455");
  std::string huge_arc = "\x06\x16\x69"s + std::string(20, '\xff') + "\x7f";
  // Refused here are empty contents, an arc cut off after a continuation byte, and an arc padded
  // with a leading 0x80.
  for (std::string bad : {"\x06\x00"s, "\x06\x02\x2a\x86"s, "\x06\x02\x80\x01"s, huge_arc}) {
    std::string_view b = bad;
    auto e = ReadElement(b);
    ASSERT_TRUE(e);
    EXPECT_FALSE(Oid::Parse(*e)) << testing::PrintToString(bad);
  }
}

// Offsets are applied, so 14:34:56+0200 and 10:34:56-0200 both give 12:34:56Z. Fractions take at
// most nine digits and no trailing zero.
TEST(DerTest, GeneralizedTimeReadsOnlyCanonicalForms) {
  using namespace std::chrono;
  const Time base = sys_days(year(2025) / 3 / 1) + 12h + 34min + 56s;
  struct Case {
    std::string text;
    std::optional<Time> want;
  };
  const Case cases[] = {
      {"20250301123456Z", base},
      {"20250301123456.5Z", base + 500ms},
      {"20250301123456.123456789Z", base + 123456789ns},
      {"20250301143456+0200", base},
      {"20250301103456-0200", base},
      {"20240229000000Z", sys_days(year(2024) / 2 / 29)},
      {"22610101000000Z", sys_days(year(2261) / 1 / 1)},
      {"99991231235959Z", std::nullopt},  // beyond a clock in nanoseconds
      {"16000101000000Z", std::nullopt},
      {"20250301123456.50Z", std::nullopt},  // trailing zero in the fraction
      {"20250301123456.Z", std::nullopt},
      {"20250301123456.1234567891Z", std::nullopt},
      {"20250301123456+0000", std::nullopt},  // UTC is written Z
      {"20250301123456", std::nullopt},
      {"202503011234Z", std::nullopt},
      {"20250229123456Z", std::nullopt},
      {"20251301123456Z", std::nullopt},
      {"20250301243456Z", std::nullopt},
      {"20250301123460Z", std::nullopt},
      {"2025030112345aZ", std::nullopt},
      {"20250301123456z", std::nullopt},
      {"20250301123456Z ", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string enc = "\x18"s + static_cast<char>(c.text.size()) + c.text;
    std::string_view in = enc;
    auto e = ReadElement(in);
    ASSERT_TRUE(e);
    auto t = ParseGeneralizedTime(*e);
    EXPECT_EQ(t.has_value(), c.want.has_value()) << c.text;
    if (t && c.want) {
      EXPECT_EQ(*t, *c.want) << c.text;
    }
  }
}

TEST(DerTest, AppendElementUsesMinimalLengths) {
  // Sizes on each side of a length boundary: 127 fits short form, 128 needs one length byte, and
  // 255/256 and 65535/65536 step from one to two and from two to three length bytes.
  for (std::size_t n : {0u, 127u, 128u, 255u, 256u, 65535u, 65536u}) {
    std::string out;
    ASSERT_TRUE(AppendElement(out, kOctetString, std::string(n, 'a')));
    std::string_view in = out;
    auto e = ReadElement(in);
    ASSERT_TRUE(e) << n;
    EXPECT_EQ(e->contents.size(), n);
    // Nothing left after one read shows that the written length matched the contents exactly.
    EXPECT_TRUE(in.empty());
  }
}

}  // namespace
}  // namespace vek::anchor::der
