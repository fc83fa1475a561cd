// did:key decoding, DID document key extraction and did:web address mapping.
#include "resolver/did.h"

#include <array>
#include <optional>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"

namespace vek::resolver {
namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<std::int8_t, 128> kBase58Values = [] {
  std::array<std::int8_t, 128> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < kBase58Alphabet.size(); ++i) {
    t[static_cast<unsigned char>(kBase58Alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}();

// Multicodec code 0xED (Ed25519 public key) as an unsigned varint.
constexpr std::uint8_t kEd25519Prefix0 = 0xED;
constexpr std::uint8_t kEd25519Prefix1 = 0x01;
constexpr std::size_t kMulticodecKeyLen = 34;

// A 34-byte value that starts with ED 01 has exactly 47 base58 digits: anything longer
// cannot be a key, and base58 decoding costs time quadratic in the input's length.
constexpr std::size_t kMaxKeyDigits = 47;

std::optional<PublicKey> keyFromMulticodec(std::string_view bytes) {
  if (bytes.size() != kMulticodecKeyLen) return std::nullopt;
  if (static_cast<std::uint8_t>(bytes[0]) != kEd25519Prefix0 ||
      static_cast<std::uint8_t>(bytes[1]) != kEd25519Prefix1) {
    return std::nullopt;
  }
  PublicKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(bytes[2 + i]);
  return key;
}

// limbs[0..used) = limbs * mul + add, little-endian 64-bit limbs; returns how many limbs are
// used now. The caller sized `limbs` for the whole number.
std::size_t mulAdd(std::uint64_t* limbs, std::size_t used, std::uint64_t mul, std::uint64_t add) {
  u128 carry = add;
  for (std::size_t l = 0; l < used; ++l) {
    u128 t = static_cast<u128>(limbs[l]) * mul + carry;
    limbs[l] = static_cast<std::uint64_t>(t);
    carry = t >> 64;
  }
  if (carry > 0) limbs[used++] = static_cast<std::uint64_t>(carry);
  return used;
}

// The value of a 47-digit base58 text that encodes ED 01 and a key, straight into the
// key: what base58Decode and keyFromMulticodec give for it, without building the bytes.
// Any other text (a foreign character, a leading "1", another prefix or length) is left to
// them, for their exact errors.
std::optional<PublicKey> keyFromKeyDigits(std::string_view digits) {
  if (digits.size() != kMaxKeyDigits || digits[0] == '1') return std::nullopt;
  // 47 digits are below 58^47 < 2^276: five limbs, little-endian.
  std::array<std::uint64_t, 5> limbs{};
  std::size_t used = 0;
  for (std::size_t i = 0; i < digits.size();) {
    std::uint64_t mul = 1;
    std::uint64_t add = 0;
    for (int k = 0; k < 10 && i < digits.size(); ++k, ++i) {
      unsigned char c = static_cast<unsigned char>(digits[i]);
      std::int8_t v = c < 0x80 ? kBase58Values[c] : -1;
      if (v < 0) return std::nullopt;
      mul *= 58;
      add = add * 58 + static_cast<std::uint64_t>(v);
    }
    used = mulAdd(limbs.data(), used, mul, add);
  }
  // 34 bytes starting ED 01: the top limb holds exactly those two bytes.
  if (used != limbs.size() || limbs[4] != 0xED01) return std::nullopt;
  PublicKey key;
  for (std::size_t b = 0; b < key.size(); ++b) {
    const std::uint64_t limb = limbs[3 - b / 8];
    key[b] = static_cast<std::uint8_t>(limb >> (56 - 8 * (b % 8)));
  }
  return key;
}

// --- DID document records -----------------------------------------------------------

struct jwkKey {
  std::string kty;
  std::string crv;
  std::string x;
};

struct verificationMethod {
  std::string type;  // read so that a wrong JSON kind fails the document; never consulted
  std::string publicKeyMultibase;
  std::optional<jwkKey> publicKeyJwk;
};

struct didDocument {
  std::vector<verificationMethod> methods;  // JSON key verificationMethod
};

void decodeJwk(json::Reader& r, jwkKey& out) {
  static constexpr std::string_view kNames[] = {"kty", "crv", "x"};
  json::DecodeObject(r, "jwkKey", kNames, [&](std::size_t i) {
    switch (i) {
      case 0:
        json::Decode(r, out.kty, {"jwkKey", "kty"});
        break;
      case 1:
        json::Decode(r, out.crv, {"jwkKey", "crv"});
        break;
      default:
        json::Decode(r, out.x, {"jwkKey", "x"});
        break;
    }
  });
}

void decodeMethod(json::Reader& r, verificationMethod& out) {
  static constexpr std::string_view kNames[] = {"type", "publicKeyMultibase", "publicKeyJwk"};
  json::DecodeObject(r, "verificationMethod", kNames, [&](std::size_t i) {
    switch (i) {
      case 0:
        json::Decode(r, out.type, {"verificationMethod", "type"});
        break;
      case 1:
        json::Decode(r, out.publicKeyMultibase, {"verificationMethod", "publicKeyMultibase"});
        break;
      default:
        if (r.Peek() == json::Reader::Token::Null) {
          if (r.ReadLiteral()) out.publicKeyJwk.reset();
          break;
        }
        if (!out.publicKeyJwk) out.publicKeyJwk.emplace();
        decodeJwk(r, *out.publicKeyJwk);
        break;
    }
  });
}

void decodeMethods(json::Reader& r, std::vector<verificationMethod>& out) {
  json::Reader::Token t = r.Peek();
  if (t == json::Reader::Token::Null) {
    if (r.ReadLiteral()) out.clear();
    return;
  }
  if (t != json::Reader::Token::Array) {
    if (t != json::Reader::Token::Invalid && t != json::Reader::Token::End) {
      r.TypeMismatch(json::Reader::KindName(t), "didDocument", "verificationMethod",
                     "[]verificationMethod");
    }
    r.Skip();
    return;
  }
  if (!r.EnterArray()) return;
  // Like the other list decoders: a repeated member decodes over the existing entries.
  std::size_t i = 0;
  while (r.NextElement()) {
    if (i >= out.size()) out.emplace_back();
    decodeMethod(r, out[i]);
    if (!r.ok()) return;
    ++i;
  }
  if (r.ok()) out.resize(i);
}

void decodeDocument(json::Reader& r, didDocument& out) {
  static constexpr std::string_view kNames[] = {"verificationMethod"};
  json::DecodeObject(r, "didDocument", kNames, [&](std::size_t) { decodeMethods(r, out.methods); });
}

std::optional<PublicKey> keyFromMethod(const verificationMethod& m) {
  if (!m.publicKeyMultibase.empty() && m.publicKeyMultibase[0] == 'z') {
    std::string_view digits = std::string_view(m.publicKeyMultibase).substr(1);
    if (digits.size() > kMaxKeyDigits) return std::nullopt;
    auto bytes = base58Decode(digits);
    if (!bytes) return std::nullopt;
    return keyFromMulticodec(*bytes);  // a broken multibase value skips the method's JWK too
  }
  if (!m.publicKeyJwk) return std::nullopt;
  const jwkKey& jwk = *m.publicKeyJwk;
  if (jwk.kty != "OKP" || jwk.crv != "Ed25519" || jwk.x.empty()) return std::nullopt;
  // The decoder passes over line breaks, as the JWS parts it was made for allow; in a key
  // value they are characters outside the alphabet like any other.
  if (jwk.x.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  auto raw = encoding::Base64URLDecode(jwk.x);
  if (!raw || raw->size() != PublicKey{}.size()) return std::nullopt;
  PublicKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>((*raw)[i]);
  return key;
}

// Percent-decoding in which "+" stays itself.
Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  std::size_t bad_at = 0;
  if (!text::PercentDecode(s, out, bad_at)) {
    return Fail("invalid URL escape " + text::Quote(s.substr(bad_at, 3)));
  }
  return out;
}

}  // namespace

Result<std::string> base58Decode(std::string_view in) {
  // Validate first, so that the first foreign character is reported whatever follows.
  for (std::size_t pos = 0; pos < in.size(); ++pos) {
    unsigned char c = static_cast<unsigned char>(in[pos]);
    std::int8_t v = c < 0x80 ? kBase58Values[c] : -1;
    if (v < 0) {
      char32_t r = c < 0x80 ? c : text::DecodeRune(in, pos).r;
      return Fail("invalid base58 character: " + text::QuoteRune(r));
    }
  }
  auto digit = [&](std::size_t i) {
    return static_cast<std::uint8_t>(kBase58Values[static_cast<unsigned char>(in[i])]);
  };

  std::size_t zeros = 0;
  while (zeros < in.size() && digit(zeros) == 0) ++zeros;

  // The number in little-endian 64-bit limbs, fed ten digits at a time (58^10 < 2^59, so
  // limb * 58^10 + carry fits in 128 bits). Same result as digit-by-digit byte arithmetic,
  // several times faster on long inputs. Keys and identifiers fit the limbs on the stack.
  const std::size_t max_limbs = (in.size() - zeros) * 733 / 6400 + 1;
  std::array<std::uint64_t, 8> small_limbs;
  std::vector<std::uint64_t> large_limbs;
  std::uint64_t* limbs = small_limbs.data();
  if (max_limbs > small_limbs.size()) {
    large_limbs.resize(max_limbs);
    limbs = large_limbs.data();
  }
  std::size_t used = 0;
  for (std::size_t i = zeros; i < in.size();) {
    std::uint64_t mul = 1;
    std::uint64_t add = 0;
    for (int k = 0; k < 10 && i < in.size(); ++k, ++i) {
      mul *= 58;
      add = add * 58 + digit(i);
    }
    used = mulAdd(limbs, used, mul, add);
  }

  std::string out(zeros, '\0');
  out.reserve(zeros + used * 8);
  bool leading = true;
  for (std::size_t l = used; l-- > 0;) {
    for (int shift = 56; shift >= 0; shift -= 8) {
      auto b = static_cast<char>((limbs[l] >> shift) & 0xFF);
      if (leading && b == 0) continue;
      leading = false;
      out.push_back(b);
    }
  }
  return out;
}

Result<PublicKey> resolveDidKey(std::string_view did) {
  constexpr std::string_view kPrefix = "did:key:z";
  std::string_view digits = did.size() >= kPrefix.size() ? did.substr(kPrefix.size()) : "";
  // Base58 decoding costs time quadratic in the length, and an issuer DID is outside input:
  // an identifier far longer than any key is refused without decoding it (foreign
  // characters are still reported first, as decoding would).
  if (digits.size() > kMaxDidKeyDigits) {
    for (std::size_t pos = 0; pos < digits.size(); ++pos) {
      unsigned char c = static_cast<unsigned char>(digits[pos]);
      if (c >= 0x80 || kBase58Values[c] < 0) {
        char32_t r = c < 0x80 ? c : text::DecodeRune(digits, pos).r;
        return Fail("did:key base58 decoding failed: invalid base58 character: " +
                    text::QuoteRune(r));
      }
    }
    return Fail(text::Cat("did:key base58 decoding failed: identifier too long (", digits.size(),
                          " characters, at most ", kMaxDidKeyDigits, ")"));
  }
  if (auto key = keyFromKeyDigits(digits)) return *key;
  auto bytes = base58Decode(digits);
  if (!bytes) return FailWrap("did:key base58 decoding failed", bytes.error());
  if (bytes->size() != kMulticodecKeyLen) {
    return Fail(
        text::Cat("did:key decoded length ", bytes->size(), ", expected ", kMulticodecKeyLen));
  }
  auto key = keyFromMulticodec(*bytes);
  if (!key) {
    return Fail(text::Cat("did:key unsupported key type: multicodec prefix [",
                          text::HexByte(static_cast<std::uint8_t>((*bytes)[0])), " ",
                          text::HexByte(static_cast<std::uint8_t>((*bytes)[1])), "]"));
  }
  return *key;
}

Result<PublicKey> extractEd25519FromDIDDocument(std::string_view body) {
  didDocument doc;
  Status st = json::DecodeStrict(body, doc, decodeDocument);
  if (!st) return FailWrap("did:web document JSON parse failed", st.error());
  for (const verificationMethod& m : doc.methods) {
    if (auto key = keyFromMethod(m)) return *key;
  }
  return Fail("no Ed25519 verification method found in did:web document");
}

Result<std::string> didWebDocumentURL(std::string_view did) {
  constexpr std::string_view kPrefix = "did:web:";
  std::string_view rest = did.size() >= kPrefix.size() ? did.substr(kPrefix.size()) : "";
  std::size_t colon = rest.find(':');
  std::string_view domain_part = rest.substr(0, colon);
  std::string_view path_part = colon == std::string_view::npos ? "" : rest.substr(colon + 1);

  auto domain = percentDecode(domain_part);
  if (!domain) return FailWrap("did:web invalid domain encoding", domain.error());
  if (domain->empty()) return Fail("did:web missing domain in " + text::Quote(did));

  if (path_part.empty()) return text::Cat("https://", *domain, "/.well-known/did.json");
  std::string path(path_part);
  for (char& c : path) {
    if (c == ':') c = '/';
  }
  return text::Cat("https://", *domain, "/", path, "/did.json");
}

}  // namespace vek::resolver
