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
      {"Zh", true, "f"},                // unused low bits need not be zero
      {"Zm9v\r\nYmFy", true, "foobar"},  // line breaks skipped
      {"\nZ\rg\n", true, "f"},
      {"Zg==", false, ""},               // padding refused
      {"Zm9v=", false, ""},
      {"Z", false, ""},                  // remainder 1
      {"Zm9vY", false, ""},
      {"Zm+v", false, ""},               // standard alphabet characters refused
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

TEST(Sha256, KnownVector) {
  auto d = Sha256("abc");
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
}

}  // namespace
}  // namespace vek::encoding
