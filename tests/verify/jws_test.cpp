// A receipt's signature: the check against a real resolver (did:key offline, did:web
// refused by the address guard), the strict scalar rule and the classification of failures.
#include "verify/jws.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/text.h"
#include "mint/mint.h"
#include "receipt/compact.h"
#include "resolver/resolver.h"
#include "verify/ed25519.h"
#include "verify/values.h"

namespace vek::verify {
namespace {

using mint::JwsKnobs;
using mint::KeyPair;

// Seeds a key pair with 32 copies of the byte i, so Seeded(3) and Seeded(4) are fixed keys that
// differ from each other and stay the same from run to run.
KeyPair Seeded(int i) { return *KeyPair::FromSeed(std::string(32, static_cast<char>(i))); }

// Each call builds a new resolver, so no resolution cached for one test is seen by another.
std::shared_ptr<resolver::Resolver> NewResolver() {
  auto r =
      resolver::NewWithCircuitBreaker(100, std::chrono::minutes(5), 5, std::chrono::seconds(60));
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_TRUE(r.has_value());
  return *r;
}

using fixtures::kUnresolvable;

class SignatureTest : public ::testing::Test {
 protected:
  // Signs a payload holding only the issuer, quoted as a JSON string; the knobs change the alg
  // header, the signature bytes or the padding, so each case builds one malformed receipt.
  std::string Sign(const std::string& iss, const JwsKnobs& knobs = {}) {
    return mint::SignJWS(key_, text::Cat(R"({"iss":)", text::Quote(iss), "}"), knobs);
  }
  // No verified cache is passed, so every call resolves the issuer and checks the signature again.
  Status Verify(const std::string& compact, std::string_view iss) {
    return verifyJWTSignature(Context::Background(), compact, iss, *resolver_);
  }
  KeyPair key_ = Seeded(3);
  std::shared_ptr<resolver::Resolver> resolver_ = NewResolver();
};

TEST_F(SignatureTest, Cases) {
  // Each knob set changes one property from the defaults, so a failing case points at that one
  // property.
  JwsKnobs lower, missing, es256, bad, high_s, pad_sig, pad_payload, lf, other_key, short_sig;
  lower.alg = "eddsa";
  missing.alg.reset();
  es256.alg = "ES256";
  bad.bad_signature = true;
  high_s.non_canonical_s = true;
  pad_sig.pad_signature = true;
  pad_payload.pad_payload = true;
  lf.payload_line_break = true;
  KeyPair other = Seeded(4);
  other_key.sign_with = &other;
  short_sig.signature = std::string(63, 'x');

  // R is all zero and S is exactly the group order L; the strict rule must refuse this S rather
  // than reduce it modulo L to zero.
  std::string s_eq_l(64, '\0');
  std::copy(edGroupOrder.begin(), edGroupOrder.end(), s_eq_l.begin() + 32);
  JwsKnobs s_is_l;
  s_is_l.signature = s_eq_l;

  const std::string did = key_.DID();
  struct Case {
    std::string name;
    std::string compact;
    std::string iss;
    std::string want;  // empty: valid
    // Paired with want: an empty code marks a valid case, while a non-empty code with an empty
    // want checks only the failure class and not the text.
    std::string_view code;
  } cases[] = {
      {"valid", Sign(did), did, "", ""},
      {"line feed inside a part, signed over", Sign(did, lf), did, "", ""},
      {"lower-case alg, no resolution", Sign(std::string(kUnresolvable), lower),
       std::string(kUnresolvable),
       "unsupported JWT algorithm \"eddsa\": VEK receipts must use EdDSA", "INVALID_SIGNATURE"},
      {"missing alg, no resolution", Sign(std::string(kUnresolvable), missing),
       std::string(kUnresolvable), "unsupported JWT algorithm \"\": VEK receipts must use EdDSA",
       "INVALID_SIGNATURE"},
      {"ES256", Sign(did, es256), did,
       "unsupported JWT algorithm \"ES256\": VEK receipts must use EdDSA", "INVALID_SIGNATURE"},
      {"resolution before the signature part", Sign(std::string(kUnresolvable), pad_sig),
       std::string(kUnresolvable), "", "UNRESOLVABLE_DID"},
      {"padded signature", Sign(did, pad_sig), did,
       "signature base64 decode: " +
           encoding::Base64URLDecode(receipt::SplitJWT(Sign(did, pad_sig)).part[2]).error().Text(),
       "INVALID_SIGNATURE"},
      {"flipped bit", Sign(did, bad), did, "Ed25519 signature verification failed",
       "INVALID_SIGNATURE"},
      {"S + L", Sign(did, high_s), did, "Ed25519 signature verification failed",
       "INVALID_SIGNATURE"},
      {"S = L", Sign(did, s_is_l), did, "Ed25519 signature verification failed",
       "INVALID_SIGNATURE"},
      {"63 bytes", Sign(did, short_sig), did, "Ed25519 signature verification failed",
       "INVALID_SIGNATURE"},
      {"other key", Sign(did, other_key), did, "Ed25519 signature verification failed",
       "INVALID_SIGNATURE"},
      {"did:key of another type", Sign(did),
       "did:key:z" + mint::Base58Encode("\xe7\x01" + std::string(32, 'k')),
       "DID resolution failed: did:key unsupported key type: multicodec prefix [0xe7 0x1]",
       "UNRESOLVABLE_DID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = Verify(c.compact, c.iss);
    // A valid case must verify, and its error text is printed if it does not.
    if (c.code.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().Text();
      continue;
    }
    ASSERT_FALSE(s.has_value());
    // The resolution-before-signature case leaves want empty, so the refusal text from the address
    // guard is not pinned here, only its prefix and class.
    if (!c.want.empty()) {
      EXPECT_EQ(s.error().Text(), c.want);
    }
    // Resolution failures are wrapped in a fixed prefix, and classifySignatureError looks for that
    // fragment.
    if (c.code == "UNRESOLVABLE_DID") {
      EXPECT_TRUE(s.error().Text().starts_with("DID resolution failed: ")) << s.error().Text();
    }
    EXPECT_EQ(classifySignatureError(s.error()).code, c.code);
  }
  // A padded payload is part of the signing input, so it fails at the payload decode first.
  types::DelegationReceipt d;
  // pad_payload leaves '=' in the payload part, which the next line confirms, and decoding refuses
  // it before any signature is checked.
  std::string padded = mint::SignJWS(key_, "{}", pad_payload);
  EXPECT_NE(receipt::SplitJWT(padded).part[1].find('='), std::string_view::npos);
  EXPECT_FALSE(receipt::decodeJWTPayload(padded, d).has_value());
}

TEST(StrictTest, LengthAndScalar) {
  std::string sig(64, '\0');
  // Writes S into bytes 32 to 63 and keeps R at zero, so each check below varies only the scalar.
  auto set_s = [&](std::array<std::uint8_t, 32> s) {
    std::copy(s.begin(), s.end(), sig.begin() + 32);
  };
  // An all-zero signature passes, so this check covers only the length and S, not whether the
  // signature is valid for a key.
  EXPECT_TRUE(strictVerifyEd25519(sig).has_value());
  set_s(edGroupOrder);
  EXPECT_EQ(strictVerifyEd25519(sig).error().Text(),
            "non-canonical Ed25519 signature scalar: S == group order L");
  // S is compared with L as a little-endian number, so byte 31 is compared first.
  auto above = edGroupOrder;
  above[31] = 0x11;  // larger in the most significant byte
  set_s(above);
  EXPECT_EQ(strictVerifyEd25519(sig).error().Text(),
            "non-canonical Ed25519 signature scalar: S >= group order L");
  // Equal to L in every byte except byte 0, where it is larger, so S > L and the signature is
  // refused.
  auto low_first = edGroupOrder;
  low_first[0] = 0xee;  // greater only in the least significant byte
  set_s(low_first);
  EXPECT_FALSE(strictVerifyEd25519(sig).has_value());
  // Bytes 16 to 31 match L and byte 15 is smaller, so S < L; the larger byte 0 below it must not
  // change the result.
  auto below = edGroupOrder;
  below[15] = 0x13;  // smaller in a middle byte, larger below it
  below[0] = 0xff;
  set_s(below);
  EXPECT_TRUE(strictVerifyEd25519(sig).has_value());
  EXPECT_EQ(strictVerifyEd25519(std::string(63, '\0')).error().Text(),
            "invalid signature length: 63");
  EXPECT_EQ(strictVerifyEd25519(std::string(65, '\0')).error().Text(),
            "invalid signature length: 65");
}

// The fragments are matched case-sensitively: "did resolution failed" in lower case is not the
// resolution prefix, so it falls to INVALID_SIGNATURE.
TEST(ClassifyTest, FragmentsAnywhereInTheText) {
  struct Case {
    std::string text;
    std::string_view code;
  } cases[] = {
      {"DID resolution failed: anything", "UNRESOLVABLE_DID"},
      {"x: unsupported DID method \"did:foo\"", "UNRESOLVABLE_DID"},
      {"did:key base58 decoding failed: y", "UNRESOLVABLE_DID"},
      {"did:key decoded length 3, expected 34", "UNRESOLVABLE_DID"},
      {"unsupported key type", "UNRESOLVABLE_DID"},
      {"Ed25519 signature verification failed", "INVALID_SIGNATURE"},
      {"did resolution failed", "INVALID_SIGNATURE"},
  };
  for (const auto& c : cases) {
    SignatureClass k = classifySignatureError(Error(c.text));
    EXPECT_EQ(k.code, c.code) << c.text;
    // Each class carries a fixed suggestion; in these cases, every code other than
    // UNRESOLVABLE_DID gets the tampering text.
    EXPECT_EQ(k.suggestion, c.code == "UNRESOLVABLE_DID"
                                ? "Could not resolve public key from issuer DID. Verify the DID "
                                  "format (did:key) or check DNS/TLS (did:web)."
                                : "The receipt has been tampered with or was signed with the wrong "
                                  "key.");
  }
}

}  // namespace
}  // namespace vek::verify
