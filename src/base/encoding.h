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
// Decodes into `reused`, a buffer its caller keeps from call to call, when `in` has at most
// `max_chars` characters, else into `outsized`: the kept buffer never grows past what the
// common case needs. The bytes stay valid until the buffer that holds them is next used.
Result<std::string_view> Base64URLDecodeReusing(std::string_view in, std::size_t max_chars,
                                                std::string& reused, std::string& outsized);
std::string Base64URLEncode(std::string_view bytes);

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest Sha256(std::string_view data);

}  // namespace vek::encoding
