#include "base/encoding.h"

#include <gtest/gtest.h>

namespace vek::encoding {
namespace {

TEST(Base64URL, DecodeRules) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"", true, ""},
      {"Zg", true, "f"},
      {"Zm8", true, "fo"},
      {"Zm9v", true, "foo"},
      {"Zh", true, "f"},                 // unused low bits need not be zero
      {"Zm9v\r\nYmFy", true, "foobar"},  // line breaks skipped
      {"\nZ\rg\n", true, "f"},
      {"Zg==", false, ""},  // padding refused
      {"Zm9v=", false, ""},
      {"Z", false, ""},  // remainder 1
      {"Zm9vY", false, ""},
      {"Zm+v", false, ""},  // standard alphabet characters refused
      {"Zm/v", false, ""},
      {"Zm 9v", false, ""},
      {"-_-_", true, "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    auto r = Base64URLDecode(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  EXPECT_EQ(Base64URLDecode("Zm=v").error().Text(), "illegal base64 data at input byte 2");
}

TEST(Base64URL, EncodeRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n < 10; ++n) {
    std::string s = all.substr(n * 7, n);
    std::string enc = Base64URLEncode(s);
    EXPECT_EQ(enc.find('='), std::string::npos);
    EXPECT_EQ(*Base64URLDecode(enc), s);
  }
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
}

// The kept buffer takes only inputs up to its bound; a longer one goes to the other buffer,
// and a failure is reported as by the plain decoder.
TEST(Base64URL, DecodeReusingKeepsTheReusedBufferSmall) {
  std::string reused, outsized;
  auto small = Base64URLDecodeReusing("Zm9v", 8, reused, outsized);
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, "foo");
  EXPECT_EQ(small->data(), reused.data());
  const std::string big = Base64URLEncode(std::string(3000, 'x'));
  auto large = Base64URLDecodeReusing(big, 8, reused, outsized);
  ASSERT_TRUE(large);
  EXPECT_EQ(*large, std::string(3000, 'x'));
  EXPECT_EQ(large->data(), outsized.data());
  EXPECT_LT(reused.capacity(), 3000u);
  auto bad = Base64URLDecodeReusing("Zm=v", 8, reused, outsized);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "illegal base64 data at input byte 2");
}

TEST(Sha256, KnownVector) {
  auto d = Sha256("abc");
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
}

}  // namespace
}  // namespace vek::encoding
