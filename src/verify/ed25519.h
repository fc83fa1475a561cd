// Ed25519 verification for the whole service. The fast library underneath is lenient about
// encodings, so this is the one entry point: it enforces RFC 8032's encoding rules first and
// only then runs the curve arithmetic, which makes its verdicts exactly RFC 8032's.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vek::verify {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// Pure Ed25519 (no pre-hash, no context). Requires a 64-byte signature, S < L, and
// canonical encodings of A and R (y < p, no sign bit on x = 0); small-order points are
// accepted, as RFC 8032 accepts them.
bool verifyEd25519(const Ed25519PublicKey& key, std::string_view message,
                   std::string_view signature);

// The order L of the base point, little-endian.
inline constexpr std::array<std::uint8_t, 32> edGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

}  // namespace vek::verify
