// A receipt's compact text: splitting and decoding with their error texts, and the chain
// hash.
#include "receipt/compact.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/text.h"
#include "mint/mint.h"

namespace vek::receipt {
namespace {

using mint::KeyPair;

KeyPair Seeded(int i) { return *KeyPair::FromSeed(std::string(32, static_cast<char>(i))); }

TEST(SplitTest, CountsPiecesUpToFour) {
  struct Case {
    std::string text;
    int pieces;
  } cases[] = {{"", 1},  {"a", 1}, {"a.b", 2}, {"a.b.c", 3}, {"a.b.c.d", 4}, {"a.b.c.d.e.f.g.h", 4},
               {"..", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitJWT(c.text).count, c.pieces);
    types::DelegationReceipt d;
    auto s = decodeJWTPayload(c.text, d);
    auto h = decodeJWTHeader(c.text);
    auto jti = decodeInvocationJTI(c.text);
    if (c.pieces == 3) continue;
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), text::Cat("expected 3 dot-separated parts, got ", c.pieces));
    ASSERT_FALSE(jti.has_value());
    EXPECT_EQ(jti.error().Text(), s.error().Text());
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().Text(), text::Cat("expected 3 dot-separated JWT parts, got ", c.pieces));
  }
}

TEST(DecodeTest, HeaderAndPayloadErrors) {
  std::string b64null = encoding::Base64URLEncode("null");
  std::string payload = encoding::Base64URLEncode(R"({"iss":"a","nbf":1})");
  // A header that is JSON null has an empty alg; the payload decodes whatever the header.
  auto alg = decodeJWTHeader(b64null + "." + payload + ".x");
  ASSERT_TRUE(alg.has_value());
  EXPECT_EQ(*alg, "");
  types::DelegationReceipt d;
  ASSERT_TRUE(decodeJWTPayload("!!." + payload + ".", d).has_value());
  EXPECT_EQ(d.Iss, "a");
  EXPECT_EQ(d.Nbf, 1);

  auto bad64 = encoding::Base64URLDecode("ab=");
  ASSERT_FALSE(bad64.has_value());
  EXPECT_EQ(decodeJWTHeader("ab=." + payload + ".x").error().Text(),
            "JWT header base64 decode: " + bad64.error().Text());
  EXPECT_EQ(decodeJWTPayload("x.ab=.x", d).error().Text(),
            "base64 decode: " + bad64.error().Text());

  std::string bad_json = encoding::Base64URLEncode(R"({"alg":1})");
  types::DelegationReceipt unused;
  // The decoder's own wording follows the fixed prefix.
  auto h = decodeJWTHeader(bad_json + ".e30.x");
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(h.error().Text().starts_with("JWT header JSON unmarshal: ")) << h.error().Text();
  std::string nbf_str = R"({"nbf":"1"})";
  auto want = types::DecodeDelegationReceipt(nbf_str, unused);
  ASSERT_FALSE(want.has_value());
  EXPECT_EQ(decodeJWTPayload("e30." + encoding::Base64URLEncode(nbf_str) + ".x", d).error().Text(),
            "JSON unmarshal: " + want.error().Text());
}

TEST(ChainHashTest, CoversTheTextAsReceived) {
  KeyPair k = Seeded(1);
  std::string c = mint::SignJWS(k, R"({"iss":"x","cmd":"/long enough to break"})");
  std::string h = computeChainHash(c);
  EXPECT_EQ(h, "sha256:" + text::Hex(encoding::Sha256(c)));
  EXPECT_EQ(h.size(), 71u);
  std::string with_lf = c;
  with_lf.insert(with_lf.find('.') + 5, "\n");
  types::DelegationReceipt a, b;
  ASSERT_TRUE(decodeJWTPayload(c, a).has_value());
  ASSERT_TRUE(decodeJWTPayload(with_lf, b).has_value());
  EXPECT_EQ(a.Cmd, b.Cmd);
  EXPECT_NE(computeChainHash(with_lf), h);
}

}  // namespace
}  // namespace vek::receipt
