// Byte encodings: base64url without padding (compact JWS rules) and SHA-256.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vek::encoding {

// Decodes base64url without padding: "=" and any character outside the alphabet fail,
// CR and LF are skipped, a length (line breaks not counted) with remainder 1 modulo 4
// fails, unused low bits of the last character are ignored.
Result<std::string> Base64URLDecode(std::string_view in);
// Appends the decoded bytes to `out`; on failure `out` is left with a partial result.
Status Base64URLDecodeAppend(std::string_view in, std::string& out);
std::string Base64URLEncode(std::string_view bytes);

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest Sha256(std::string_view data);

}  // namespace vek::encoding
