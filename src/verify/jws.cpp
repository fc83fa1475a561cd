// Compact JWS handling for receipts; every failure text here is part of a verdict message.
#include "verify/jws.h"

#include <array>

#include "base/json.h"
#include "base/text.h"
#include "resolver/resolver.h"
#include "verify/ed25519.h"
#include "verify/verified_cache.h"

namespace vek::verify {
namespace {

Status decodeHeaderJSON(std::string_view in, std::string& alg) {
  static constexpr std::array<std::string_view, 1> kNames = {"alg"};
  return json::DecodeStrict(in, alg, [](json::Reader& r, std::string& out) {
    json::DecodeObject(r, "jwtHeader", kNames, [&](std::size_t) {
      json::Decode(r, out, {"jwtHeader", "Alg"});
    });
  });
}

template <class Record, class DecodeFn>
Status decodePayload(std::string_view compact, Record& out, DecodeFn decode) {
  jwtParts p = splitJWT(compact);
  if (p.count != 3) return Fail(text::Cat("expected 3 dot-separated parts, got ", p.count));
  auto bytes = encoding::Base64URLDecode(p.part[1]);
  if (!bytes) return FailWrap("base64 decode", bytes.error());
  if (auto s = decode(*bytes, out); !s) return FailWrap("JSON unmarshal", s.error());
  return Ok();
}

}  // namespace

jwtParts splitJWT(std::string_view compact) {
  jwtParts p;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = p.count < 3 ? compact.find('.', start) : std::string_view::npos;
    std::string_view piece =
        compact.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (p.count < 3) p.part[p.count] = piece;
    ++p.count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return p;
}

Result<std::string> decodeJWTHeader(std::string_view compact) {
  jwtParts p = splitJWT(compact);
  if (p.count != 3) return Fail(text::Cat("expected 3 dot-separated JWT parts, got ", p.count));
  auto bytes = encoding::Base64URLDecode(p.part[0]);
  if (!bytes) return FailWrap("JWT header base64 decode", bytes.error());
  std::string alg;
  if (auto s = decodeHeaderJSON(*bytes, alg); !s) {
    return FailWrap("JWT header JSON unmarshal", s.error());
  }
  return alg;
}

Status decodeJWTPayload(std::string_view compact, types::DelegationReceipt& out) {
  return decodePayload(compact, out, types::DecodeDelegationReceipt);
}

Status decodeJWTPayload(std::string_view compact, types::InvocationReceipt& out) {
  return decodePayload(compact, out, types::DecodeInvocationReceipt);
}

std::string chainHashText(const encoding::Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(7 + 64, '\0');
  out.replace(0, 7, "sha256:");
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[7 + 2 * i] = kHex[digest[i] >> 4];
    out[8 + 2 * i] = kHex[digest[i] & 15];
  }
  return out;
}

std::string computeChainHash(std::string_view compact) {
  return chainHashText(encoding::Sha256(compact));
}

Status verifyJWTSignature(const Context& ctx, std::string_view compact, std::string_view issuer,
                          resolver::Resolver& resolver, VerifiedCache* cache,
                          const encoding::Sha256Digest* digest) {
  if (digest == nullptr) cache = nullptr;
  // These very bytes verified before: their header decodes and names EdDSA.
  if (cache == nullptr || !cache->Knows(*digest)) {
    auto alg = decodeJWTHeader(compact);
    if (!alg) return FailWrap("JWT header decode failed", alg.error());
    if (*alg != "EdDSA") {
      return Fail(text::Cat("unsupported JWT algorithm ", text::Quote(*alg),
                            ": VEK receipts must use EdDSA"));
    }
  }
  auto key = resolver.Resolve(ctx, issuer);
  if (!key) return FailWrap("DID resolution failed", key.error());
  // The same bytes passed every step below under this key before: the signature part
  // decodes, the curve arithmetic succeeds and S < L.
  if (cache != nullptr && cache->Contains(*digest, *key)) return Ok();
  // The header decoded, so there are exactly three pieces.
  jwtParts p = splitJWT(compact);
  std::string_view signing_input = compact.substr(0, p.part[0].size() + 1 + p.part[1].size());
  auto sig = encoding::Base64URLDecode(p.part[2]);
  if (!sig) return FailWrap("signature base64 decode", sig.error());
  if (!verifyEd25519(*key, signing_input, *sig)) {
    return Fail("Ed25519 signature verification failed");
  }
  if (auto s = strictVerifyEd25519(*sig); !s)
    return FailWrap("Ed25519 strict check failed", s.error());
  if (cache != nullptr) cache->Add(*digest, *key);
  return Ok();
}

Status strictVerifyEd25519(std::string_view signature) {
  if (signature.size() != 64)
    return Fail(text::Cat("invalid signature length: ", signature.size()));
  for (int i = 31; i >= 0; --i) {
    auto s = static_cast<std::uint8_t>(signature[32 + i]);
    if (s > edGroupOrder[i])
      return Fail("non-canonical Ed25519 signature scalar: S >= group order L");
    if (s < edGroupOrder[i]) return Ok();
  }
  return Fail("non-canonical Ed25519 signature scalar: S == group order L");
}

signatureClass classifySignatureError(const Error& err) {
  static constexpr std::array<std::string_view, 5> kResolution = {
      "DID resolution failed", "unsupported DID method", "base58 decoding failed", "decoded length",
      "unsupported key type"};
  const std::string& t = err.Text();
  for (std::string_view s : kResolution) {
    if (t.find(s) != std::string::npos) {
      return {"UNRESOLVABLE_DID",
              "Could not resolve public key from issuer DID. Verify the DID format (did:key) or "
              "check DNS/TLS (did:web)."};
    }
  }
  return {"INVALID_SIGNATURE",
          "The receipt has been tampered with or was signed with the wrong key."};
}

}  // namespace vek::verify
