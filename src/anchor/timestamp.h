// Verification of a stored RFC 3161 timestamp reply against the digest it must cover and a
// set of trusted roots.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "anchor/root_pool.h"
#include "base/error.h"

namespace vek::anchor {

// A point in time (UTC) as attested by a timestamp token.
using GenTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Checks the reply (a DER TimeStampResp) step by step: granted status, a SignedData token
// over id-ct-TSTInfo, a SHA-256 imprint equal to expected_hash, the signer's signature and
// signed attributes, the signer's certificate path at genTime up to trusted_roots (the
// operating system's trust store when null) with the time-stamping usage, and the signer's
// certificate being valid now. Returns the token's genTime. Pure: safe to call concurrently.
Result<GenTime> VerifyTimestampTrusted(std::string_view token,
                                       std::span<const std::uint8_t> expected_hash,
                                       const RootPool* trusted_roots);

}  // namespace vek::anchor
