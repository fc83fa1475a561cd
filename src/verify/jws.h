// Receipt-level operations on compact JWS texts: splitting, header and payload decoding,
// the chain hash that links receipts, the EdDSA signature check against the issuer's
// resolved key, and the sorting of signature failures into verdict codes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "types/types.h"

namespace vek::resolver {
class Resolver;
}

namespace vek::verify {

class VerifiedCache;

// The pieces of a compact text split at "." into at most four; `count` is 1 to 4 and only
// the first three pieces are kept.
struct jwtParts {
  std::array<std::string_view, 3> part;
  int count = 0;
};
jwtParts splitJWT(std::string_view compact);

// The header's "alg" (empty when missing or when the header is JSON null).
Result<std::string> decodeJWTHeader(std::string_view compact);

// Decodes the payload into `out`; the header and the signature are not looked at.
Status decodeJWTPayload(std::string_view compact, types::DelegationReceipt& out);
Status decodeJWTPayload(std::string_view compact, types::InvocationReceipt& out);

// "sha256:" and the lower-case hex SHA-256 of the text exactly as received.
std::string computeChainHash(std::string_view compact);
// The same text from an already computed digest of the compact text.
std::string chainHashText(const encoding::Sha256Digest& digest);

// Checks the receipt's EdDSA signature with the key resolved from `issuer`. The algorithm
// is checked before any resolution, and resolution happens before the signature part is
// looked at. With a cache and the digest of `compact` (its chain hash), a text that
// verified before under the same resolved key skips the curve arithmetic, and a text that
// verifies now is remembered; every outcome stays the same.
Status verifyJWTSignature(const Context& ctx, std::string_view compact, std::string_view issuer,
                          resolver::Resolver& resolver, VerifiedCache* cache = nullptr,
                          const encoding::Sha256Digest* digest = nullptr);

// Exactly 64 bytes and a canonical scalar, S < L.
Status strictVerifyEd25519(std::string_view signature);

struct signatureClass {
  std::string_view code;
  std::string_view suggestion;
};
// UNRESOLVABLE_DID for resolution and key-material failures, INVALID_SIGNATURE otherwise.
signatureClass classifySignatureError(const Error& err);

}  // namespace vek::verify
