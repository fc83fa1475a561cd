// A receipt as it travels: a compact JWS text of three base64url parts (header, payload,
// signature) joined by dots. Splitting it, decoding its header and payload, and its chain
// hash, the name by which other receipts and the receipt store refer to it. The failure
// texts here end up inside verdict messages and minting errors, so they are fixed.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "types/types.h"

namespace vek::receipt {

// The pieces of a compact text split at "." into at most four; `count` is 1 to 4 and only
// the first three pieces are kept (a fourth keeps any further dots and is never looked at).
struct JWTParts {
  std::array<std::string_view, 3> part;
  int count = 0;
};
JWTParts SplitJWT(std::string_view compact);

// What the signature covers: the header part, ".", the payload part, as received. Only for
// a text that split into exactly three pieces.
inline std::string_view SigningInput(std::string_view compact, const JWTParts& p) {
  return compact.substr(0, p.part[0].size() + 1 + p.part[1].size());
}

// The header's "alg" (empty when missing or when the header is JSON null).
Result<std::string> decodeJWTHeader(std::string_view compact);

// Decodes the payload into `out`; the header and the signature are not looked at.
Status decodeJWTPayload(std::string_view compact, types::DelegationReceipt& out);
Status decodeJWTPayload(std::string_view compact, types::InvocationReceipt& out);
// The same into views: `out` (fresh) keeps the decoded payload its strings view.
Status decodeJWTPayload(std::string_view compact, types::DelegationClaims& out);
// The payload's "jti" alone (empty when missing or null), with the same failure texts; the
// replay check needs nothing else of an invocation.
Result<std::string> decodeInvocationJTI(std::string_view compact);

// "sha256:" and the 64 lower-case hex digits of the SHA-256 of the text exactly as
// received: line breaks and all, so two texts with the same claims are still two receipts.
std::string computeChainHash(std::string_view compact);
// The same text from an already computed digest of the compact text.
std::string ChainHashText(const encoding::Sha256Digest& digest);
// The same text written into a buffer of its exact length.
inline constexpr std::size_t kChainHashChars = 7 + 64;
void ChainHashInto(const encoding::Sha256Digest& digest, std::array<char, kChainHashChars>& out);

}  // namespace vek::receipt
