// DID key material: decoding did:key identifiers, picking the Ed25519 key out of a did:web
// document and mapping a did:web identifier to its document address. Pure functions, no
// I/O; the chain verifier classifies failures by fragments of their error texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vek::resolver {

using PublicKey = std::array<std::uint8_t, 32>;

// Bitcoin-alphabet base58; leading "1"s become leading zero bytes.
Result<std::string> base58Decode(std::string_view in);

// Identifiers with more base58 digits than this are refused without being decoded.
inline constexpr std::size_t kMaxDidKeyDigits = 4096;

// `did` begins with "did:key:z"; the payload must be the Ed25519 multicodec ED 01 + 32 bytes.
Result<PublicKey> resolveDidKey(std::string_view did);

// The first verification method of the document that carries a usable Ed25519 key.
Result<PublicKey> extractEd25519FromDIDDocument(std::string_view body);

// `did` begins with "did:web:"; returns the https address of its DID document.
Result<std::string> didWebDocumentURL(std::string_view did);

}  // namespace vek::resolver
