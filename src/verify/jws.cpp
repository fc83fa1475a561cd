// Signature checks of receipts; every failure text here is part of a verdict message.
#include "verify/jws.h"

#include <array>
#include <cstdint>
#include <string>

#include "base/text.h"
#include "receipt/compact.h"
#include "resolver/resolver.h"
#include "verify/ed25519.h"
#include "verify/verified_cache.h"

namespace vek::verify {

namespace {

// Receipts made by one tool carry one and the same header text, and a header text that
// named EdDSA once names it again: the last such text a thread saw needs no second
// decoding. Only short headers are kept, copied once per change of header.
constexpr std::size_t kMaxRememberedHeader = 256;

// The header names EdDSA; the text has exactly three parts.
Status checkAlgorithm(std::string_view compact, const receipt::JWTParts& p) {
  thread_local std::string last;
  if (p.count == 3 && !last.empty() && p.part[0] == last) return Ok();
  auto alg = receipt::decodeJWTHeader(compact);
  if (!alg) return FailWrap("JWT header decode failed", alg.error());
  if (*alg != "EdDSA") {
    return Fail(text::Cat("unsupported JWT algorithm ", text::Quote(*alg),
                          ": VEK receipts must use EdDSA"));
  }
  if (p.part[0].size() <= kMaxRememberedHeader) last.assign(p.part[0]);
  return Ok();
}

}  // namespace

Status verifyJWTSignature(const Context& ctx, std::string_view compact, std::string_view issuer,
                          resolver::Resolver& resolver, VerifiedCache* cache,
                          const encoding::Sha256Digest* digest) {
  if (digest == nullptr) cache = nullptr;
  const receipt::JWTParts p = receipt::SplitJWT(compact);
  // These very bytes verified before: their header decodes and names EdDSA.
  const bool known = cache != nullptr && cache->Knows(*digest);
  if (!known) {
    if (auto s = checkAlgorithm(compact, p); !s) return s;
  }
  auto key = resolver.Resolve(ctx, issuer);
  if (!key) return FailWrap("DID resolution failed", key.error());
  // The same bytes passed every step below under this key before: the signature part
  // decodes, the curve arithmetic succeeds and S < L. Bytes never seen cannot be there.
  if (known && cache->Contains(*digest, *key)) return Ok();
  // The header decoded, so there are exactly three pieces.
  std::string_view signing_input = receipt::SigningInput(compact, p);
  // A signature part is 86 characters: one buffer per thread holds the bytes of every
  // such part, and only an outsized part gets a buffer of its own.
  constexpr std::size_t kSignatureChars = 86;
  thread_local std::string reused;
  std::string outsized;
  auto sig = encoding::Base64URLDecodeReusing(p.part[2], kSignatureChars, reused, outsized);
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

SignatureClass classifySignatureError(const Error& err) {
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
