// The signature of a receipt: the EdDSA check of its compact text against the key its
// issuer's DID resolves to, the strictness rule on the signature's scalar, and the sorting
// of signature failures into verdict codes. The text itself is the receipt layer's
// (receipt/compact.h).
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"

namespace vek::resolver {
class Resolver;
}

namespace vek::verify {

class VerifiedCache;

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

struct SignatureClass {
  std::string_view code;
  std::string_view suggestion;
};
// UNRESOLVABLE_DID for resolution and key-material failures, INVALID_SIGNATURE otherwise.
SignatureClass classifySignatureError(const Error& err);

}  // namespace vek::verify
