// verifyEd25519 against RFC 8032 vectors and the encoding edge cases the library underneath
// would let through on its own: S >= L, wrong lengths, non-canonical and sign-bit encodings.
// Small-order points are judged against an independent model of the verification equation.
#include "verify/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/sha.h>

#include <string>

#include "base/text.h"

namespace vek::verify {
namespace {

std::string Unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Ed25519PublicKey Key(std::string_view bytes) {
  Ed25519PublicKey k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(bytes[i]);
  return k;
}

// RFC 8032, section 7.1, tests 1 and 2.
const std::string kPub1 = Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const std::string kSig1 = Unhex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b");
const std::string kPub2 = Unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const std::string kSig2 = Unhex(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
    "8c387b2eaeb4302aeeb00d291612bb0c00");

// Point encodings, little-endian y with the sign bit of x on top.
const std::string kIdentity =
    Unhex("0100000000000000000000000000000000000000000000000000000000000000");
const std::string kIdentitySigned =
    Unhex("0100000000000000000000000000000000000000000000000000000000000080");
// (0, -1): order 2, y = p - 1.
const std::string kOrder2 =
    Unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
const std::string kOrder2Signed =
    Unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
// y = p + 1, a non-canonical encoding of the identity.
const std::string kPPlus1 =
    Unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
const std::string kZero32(32, '\0');

std::string SPlusL(std::string sig) {
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    carry += static_cast<unsigned char>(sig[32 + i]) + edGroupOrder[i];
    sig[32 + i] = static_cast<char>(carry & 0xff);
    carry >>= 8;
  }
  return sig;
}

// Whether k = SHA-512(R || A || M) mod L is odd: with S = 0 and A of order 2, the
// cofactorless equation R = [S]B - [k]A holds for R = identity exactly when k is even and
// for R = A exactly when k is odd.
bool KIsOdd(const std::string& r, const std::string& a, const std::string& m) {
  std::string in = r + a + m;
  unsigned char h[64];
  SHA512(reinterpret_cast<const unsigned char*>(in.data()), in.size(), h);
  BIGNUM* k = BN_lebin2bn(h, 64, nullptr);
  BIGNUM* l = BN_lebin2bn(edGroupOrder.data(), 32, nullptr);
  BN_CTX* ctx = BN_CTX_new();
  BN_mod(k, k, l, ctx);
  bool odd = BN_is_odd(k);
  BN_CTX_free(ctx);
  BN_free(k);
  BN_free(l);
  return odd;
}

TEST(VerifyEd25519Test, RfcVectors) {
  EXPECT_TRUE(verifyEd25519(Key(kPub1), "", kSig1));
  EXPECT_TRUE(verifyEd25519(Key(kPub2), "\x72", kSig2));
  EXPECT_FALSE(verifyEd25519(Key(kPub1), "x", kSig1));
  EXPECT_FALSE(verifyEd25519(Key(kPub2), "", kSig1));
}

TEST(VerifyEd25519Test, RejectsNonCanonicalScalarsAndLengths) {
  std::string s_eq_l = kSig1.substr(0, 32);
  s_eq_l.append(reinterpret_cast<const char*>(edGroupOrder.data()), 32);
  std::string s_max = kSig1.substr(0, 32) + std::string(31, '\xff') + '\x1f';  // below 2^253
  struct Case {
    std::string name;
    std::string sig;
  } cases[] = {
      {"S = L", s_eq_l},
      {"S + L, the same point", SPlusL(kSig1)},
      {"S just under 2^253", s_max},
      {"63 bytes", kSig1.substr(0, 63)},
      {"65 bytes", kSig1 + '\0'},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verifyEd25519(Key(kPub1), "", c.sig));
  }
}

TEST(VerifyEd25519Test, SmallOrderPointsFollowTheEquation) {
  // A = identity: [k]A vanishes, so R = identity and S = 0 verify any message.
  for (std::string m : {"", "a", "another message"}) {
    EXPECT_TRUE(verifyEd25519(Key(kIdentity), m, kIdentity + kZero32)) << m;
  }
  // A of order 2, R of order 1 or 2: accepted exactly when the equation holds.
  int accepted = 0;
  for (int i = 0; i < 16; ++i) {
    std::string m = "message " + std::to_string(i);
    bool with_identity_r = verifyEd25519(Key(kOrder2), m, kIdentity + kZero32);
    bool with_order2_r = verifyEd25519(Key(kOrder2), m, kOrder2 + kZero32);
    EXPECT_EQ(with_identity_r, !KIsOdd(kIdentity, kOrder2, m)) << m;
    EXPECT_EQ(with_order2_r, KIsOdd(kOrder2, kOrder2, m)) << m;
    accepted += with_identity_r + with_order2_r;
  }
  EXPECT_GT(accepted, 0);
}

TEST(VerifyEd25519Test, RejectsNonCanonicalPointEncodings) {
  struct Case {
    std::string name;
    std::string key;
    std::string sig;
  } cases[] = {
      {"A with y = p + 1", kPPlus1, kIdentity + kZero32},
      {"R with y = p + 1", kIdentity, kPPlus1 + kZero32},
      {"A = identity with the sign bit", kIdentitySigned, kIdentity + kZero32},
      {"R = identity with the sign bit", kIdentity, kIdentitySigned + kZero32},
      {"A = (0, -1) with the sign bit", kOrder2Signed, kIdentity + kZero32},
      {"A with y = p", Unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
       kIdentity + kZero32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string m : {"", "m"}) EXPECT_FALSE(verifyEd25519(Key(c.key), m, c.sig));
  }
  // The sign-bit rule only concerns x = 0: the RFC key with its bit flipped is another point.
  std::string flipped = kPub1;
  flipped[31] = static_cast<char>(flipped[31] ^ 0x80);
  EXPECT_FALSE(verifyEd25519(Key(flipped), "", kSig1));
}

}  // namespace
}  // namespace vek::verify
