// DID key material: base58, did:key, DID document key extraction, did:web addresses.
#include "resolver/did.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"
#include "resolver_test_util.h"

namespace vek::resolver {
namespace {

using testutil::Base58Encode;
using testutil::DidKeyFor;
using testutil::MultibaseFor;
using testutil::TestKey;

TEST(Base58DecodeTest, KnownValues) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"1", std::string(1, '\0')},
      {"111", std::string(3, '\0')},
      {"2g", "a"},
      {"StV1DL6CwTryKyV", "hello world"},
      {"11StV1DL6CwTryKyV", std::string(2, '\0') + "hello world"},
      {"z", std::string(1, '\x39')},
      {"5Q", std::string(1, '\xff')},
      {"5R", std::string("\x01\x00", 2)},
      {"LUw", std::string("\x01\x00\x00", 3)},
  };
  for (const Case& c : cases) {
    auto got = base58Decode(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(Base58DecodeTest, RoundTripsLongValues) {
  // Long enough that the limb arithmetic carries across many limbs and chunk borders.
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
  for (std::size_t len : {1u, 4u, 5u, 31u, 32u, 33u, 34u, 35u, 299u, 300u}) {
    std::string in = bytes.substr(0, len);
    for (std::string prefix : {std::string(), std::string(3, '\0')}) {
      std::string value = prefix + in;
      auto got = base58Decode(Base58Encode(value));
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, value) << len;
    }
  }
}

TEST(Base58DecodeTest, ForeignCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abc0def", "invalid base58 character: '0'"},
      {"I", "invalid base58 character: 'I'"},
      {"O", "invalid base58 character: 'O'"},
      {"2l", "invalid base58 character: 'l'"},
      {"abc#key-1", "invalid base58 character: '#'"},
      {"ab\xc3\xa9", "invalid base58 character: '\xc3\xa9'"},  // é
      {"ab\xff"
       "0",
       "invalid base58 character: '\xef\xbf\xbd'"},  // invalid UTF-8: U+FFFD
      {"a\x01", "invalid base58 character: '\\x01'"},
      {"a'", "invalid base58 character: '\\''"},
      {"a b", "invalid base58 character: ' '"},
  };
  for (const Case& c : cases) {
    auto got = base58Decode(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(ResolveDidKeyTest, ValidKey) {
  // Every byte position, with the smallest and largest byte values as well.
  PublicKey zeros{}, ones{};
  ones.fill(0xff);
  for (const PublicKey& key : {TestKey(7), TestKey(8), TestKey(100), zeros, ones}) {
    auto got = resolveDidKey(DidKeyFor(key));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, key);
  }
}

TEST(ResolveDidKeyTest, Failures) {
  std::string payload = std::string("\xed\x01", 2) + std::string(32, '\x05');
  std::string valid_digits = Base58Encode(payload);
  struct Case {
    std::string name;
    std::string did;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "did:key:z", "did:key decoded length 0, expected 34"},
      {"leading 1 adds a zero byte", "did:key:z1" + valid_digits,
       "did:key decoded length 35, expected 34"},
      {"leading 1 breaks the prefix",
       "did:key:z1" + Base58Encode(std::string("\xed\x01", 2) + std::string(31, '\x05')),
       "did:key unsupported key type: multicodec prefix [0x0 0xed]"},
      {"secp256k1 prefix",
       "did:key:z" + Base58Encode(std::string("\xe7\x01", 2) + std::string(32, '\x05')),
       "did:key unsupported key type: multicodec prefix [0xe7 0x1]"},
      {"short", "did:key:z" + Base58Encode(payload.substr(0, 33)),
       "did:key decoded length 33, expected 34"},
      {"digit zero", "did:key:z" + valid_digits.substr(0, 10) + "0",
       "did:key base58 decoding failed: invalid base58 character: '0'"},
      {"fragment", "did:key:z" + valid_digits + "#z" + valid_digits,
       "did:key base58 decoding failed: invalid base58 character: '#'"},
      {"path", "did:key:z" + valid_digits + "/x",
       "did:key base58 decoding failed: invalid base58 character: '/'"},
      {"non-ASCII", "did:key:z\xe2\x82\xac" + valid_digits,
       "did:key base58 decoding failed: invalid base58 character: '\xe2\x82\xac'"},
      {"second multibase letter", "did:key:zz" + valid_digits,
       "did:key decoded length 36, expected 34"},
      {"longest decoded", "did:key:z" + std::string(kMaxDidKeyDigits, '2'),
       "did:key decoded length 2999, expected 34"},
      {"too long to decode", "did:key:z" + std::string(kMaxDidKeyDigits + 1, '2'),
       "did:key base58 decoding failed: identifier too long (4097 characters, at most 4096)"},
      {"too long, foreign character first", "did:key:z" + std::string(1 << 20, '2') + "0",
       "did:key base58 decoding failed: invalid base58 character: '0'"},
  };
  for (const Case& c : cases) {
    auto got = resolveDidKey(c.did);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
}

std::string b64(std::string_view raw) { return encoding::Base64URLEncode(raw); }

std::string keyBytes(const PublicKey& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

std::string jwk(std::string_view x, std::string_view kty = "OKP",
                std::string_view crv = "Ed25519") {
  return text::Cat(R"({"kty":")", kty, R"(","crv":")", crv, R"(","x":")", x, "\"}");
}

std::string jwkMethod(std::string_view jwk_json) {
  return text::Cat(R"({"type":"JsonWebKey2020","publicKeyJwk":)", jwk_json, "}");
}

std::string multibaseMethod(std::string_view multibase, std::string_view jwk_json = "") {
  std::string out =
      text::Cat(R"({"type":"Ed25519VerificationKey2020","publicKeyMultibase":")", multibase, "\"");
  if (!jwk_json.empty()) out += text::Cat(R"(,"publicKeyJwk":)", jwk_json);
  return out + "}";
}

std::string document(const std::vector<std::string>& methods) {
  std::string out = R"({"@context":["https://www.w3.org/ns/did/v1"],"id":"did:web:issuer.test",)"
                    R"("verificationMethod":[)";
  for (std::size_t i = 0; i < methods.size(); ++i) {
    if (i > 0) out += ",";
    out += methods[i];
  }
  return out + "]}";
}

TEST(ExtractEd25519Test, PicksTheFirstUsableMethod) {
  PublicKey k1 = TestKey(1);
  PublicKey k2 = TestKey(2);
  std::string jwk1 = jwk(b64(keyBytes(k1)));
  std::string jwk2 = jwk(b64(keyBytes(k2)));
  struct Case {
    std::string name;
    std::string body;
    PublicKey want;
  };
  const std::vector<Case> cases = {
      {"multibase", document({multibaseMethod(MultibaseFor(k1))}), k1},
      {"jwk", document({jwkMethod(jwk2)}), k2},
      {"first of two", document({multibaseMethod(MultibaseFor(k1)), jwkMethod(jwk2)}), k1},
      {"broken multibase skips its JWK, second method wins",
       document({multibaseMethod("z0OIl", jwk1), multibaseMethod(MultibaseFor(k2))}), k2},
      {"short multibase skips its JWK",
       document({multibaseMethod("z" + Base58Encode("\xed\x01"), jwk1), jwkMethod(jwk2)}), k2},
      {"multibase of the wrong key type is skipped",
       document(
           {multibaseMethod("z" + Base58Encode(std::string("\xe7\x01", 2) + std::string(32, 'a'))),
            jwkMethod(jwk2)}),
       k2},
      {"u multibase falls back to the JWK", document({multibaseMethod("uAAAA", jwk2)}), k2},
      {"empty multibase falls back to the JWK", document({multibaseMethod("", jwk1)}), k1},
      {"any type is accepted",
       document({R"({"type":"X25519KeyAgreementKey2019","publicKeyMultibase":")" +
                 MultibaseFor(k2) + "\"}"}),
       k2},
      {"no type at all", document({R"({"publicKeyMultibase":")" + MultibaseFor(k1) + "\"}"}), k1},
      {"lower-case crv is skipped",
       document({jwkMethod(jwk(b64(keyBytes(k1)), "OKP", "ed25519")), jwkMethod(jwk2)}), k2},
      {"padded x is skipped", document({jwkMethod(jwk(b64(keyBytes(k1)) + "=")), jwkMethod(jwk2)}),
       k2},
      {"other kty is skipped", document({jwkMethod(jwk(b64(keyBytes(k1)), "EC")), jwkMethod(jwk2)}),
       k2},
      // Line breaks are skipped only inside JWS parts: in a key value they are characters
      // outside the alphabet, and the method is skipped.
      {"escaped LF inside x is skipped",
       document({jwkMethod(jwk(b64(keyBytes(k1)).insert(20, "\\n"))), jwkMethod(jwk2)}), k2},
      {"escaped CR inside x is skipped",
       document({jwkMethod(jwk(b64(keyBytes(k1)).insert(20, "\\r"))), jwkMethod(jwk2)}), k2},
      {"escaped CR LF ending x is skipped",
       document({jwkMethod(jwk(b64(keyBytes(k1)) + "\\r\\n")), jwkMethod(jwk2)}), k2},
      {"member names in any case",
       R"({"VERIFICATIONMETHOD":[{"PublicKeyMultibase":")" + MultibaseFor(k1) + "\"}]}", k1},
      {"null element is passed over",
       "{\"verificationMethod\":[null," + multibaseMethod(MultibaseFor(k2)) + "]}", k2},
      {"null JWK", document({R"({"publicKeyJwk":null})", jwkMethod(jwk1)}), k1},
  };
  for (const Case& c : cases) {
    auto got = extractEd25519FromDIDDocument(c.body);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ExtractEd25519Test, Failures) {
  const std::string kNoMethod = "no Ed25519 verification method found in did:web document";
  const std::string kParse = "did:web document JSON parse failed: ";
  PublicKey k1 = TestKey(1);
  std::string jwk1 = jwk(b64(keyBytes(k1)));
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"absent", R"({"id":"did:web:issuer.test"})", kNoMethod},
      {"null", R"({"verificationMethod":null})", kNoMethod},
      {"empty list", R"({"verificationMethod":[]})", kNoMethod},
      {"top-level null", "null", kNoMethod},
      {"broken multibase with a valid JWK and nothing else",
       document({multibaseMethod("z0OIl", jwk1)}), kNoMethod},
      {"too many digits", document({multibaseMethod("z" + std::string(200, '2'))}), kNoMethod},
      {"31-byte JWK x", document({jwkMethod(jwk(b64(keyBytes(k1).substr(1))))}), kNoMethod},
      {"33-byte JWK x", document({jwkMethod(jwk(b64(keyBytes(k1) + "!")))}), kNoMethod},
      {"x outside the alphabet", document({jwkMethod(jwk("+" + b64(keyBytes(k1)).substr(1)))}),
       kNoMethod},
      {"empty x", document({R"({"publicKeyJwk":{"kty":"OKP","crv":"Ed25519","x":""}})"}),
       kNoMethod},
      {"x with an escaped LF and nothing else",
       document({jwkMethod(jwk(b64(keyBytes(k1)).insert(1, "\\n")))}), kNoMethod},
      {"a JSON list", "[" + multibaseMethod(MultibaseFor(k1)) + "]",
       kParse + "json: cannot unmarshal array into value of type didDocument"},
      {"empty body", "", kParse + "unexpected end of JSON input"},
      {"not JSON", "<html>", ""},
      {"text after the object", R"({"verificationMethod":[]} x)", ""},
      {"methods not a list", R"({"verificationMethod":{}})", ""},
      {"type not a string", document({R"({"type":5,"publicKeyMultibase":"z"})"}), ""},
      {"JWK not an object", document({R"({"publicKeyJwk":"x"})"}), ""},
      {"x not a string", document({R"({"publicKeyJwk":{"x":1}})"}), ""},
  };
  for (const Case& c : cases) {
    auto got = extractEd25519FromDIDDocument(c.body);
    ASSERT_FALSE(got) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(got.error().Text().starts_with(kParse)) << c.name << ": " << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), c.want) << c.name;
    }
  }
}

TEST(DidWebDocumentURLTest, Mapping) {
  struct Case {
    std::string did;
    std::string want;  // an address, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"did:web:issuer.test", "https://issuer.test/.well-known/did.json", true},
      {"did:web:issuer.test%3A8443", "https://issuer.test:8443/.well-known/did.json", true},
      {"did:web:issuer.test%3a8443", "https://issuer.test:8443/.well-known/did.json", true},
      {"did:web:issuer.test:users:u1", "https://issuer.test/users/u1/did.json", true},
      {"did:web:issuer.test:", "https://issuer.test/.well-known/did.json", true},
      {"did:web:issuer.test:a%2Fb", "https://issuer.test/a%2Fb/did.json", true},
      {"did:web:a+b.test", "https://a+b.test/.well-known/did.json", true},
      {"did:web:", "did:web missing domain in \"did:web:\"", false},
      {"did:web::users", "did:web missing domain in \"did:web::users\"", false},
      {"did:web:issuer%zz", "did:web invalid domain encoding: invalid URL escape \"%zz\"", false},
      {"did:web:issuer%4", "did:web invalid domain encoding: invalid URL escape \"%4\"", false},
      {"did:web:issuer%:x", "did:web invalid domain encoding: invalid URL escape \"%\"", false},
  };
  for (const Case& c : cases) {
    auto got = didWebDocumentURL(c.did);
    if (c.ok) {
      ASSERT_TRUE(got) << c.did << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.did;
    } else {
      ASSERT_FALSE(got) << c.did;
      EXPECT_EQ(got.error().Text(), c.want) << c.did;
    }
  }
}

}  // namespace
}  // namespace vek::resolver
