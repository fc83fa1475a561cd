// Minting of keys, did:key identifiers, receipts and bundles: what vekctl hands to users,
// what the tests and the load harness build their chains with. Every rule the verifier
// enforces has a knob here that breaks it, so a bundle can be minted to fail at any stage.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "types/types.h"

namespace vek::mint {

using Bytes32 = std::array<std::uint8_t, 32>;

// An Ed25519 key pair with its did:key identifier. Copies share the signing state.
class KeyPair {
 public:
  static KeyPair Generate();
  static Result<KeyPair> FromSeed(std::string_view seed);  // the 32-byte private key
  // PKCS #8 "PRIVATE KEY" PEM, as written by `openssl genpkey -algorithm ed25519`.
  static Result<KeyPair> FromPEM(std::string_view pem);
  Result<std::string> ToPEM() const;

  const Bytes32& Seed() const;
  const Bytes32& PublicKey() const;
  const std::string& DID() const;
  // Pure Ed25519 signature, 64 bytes.
  std::string Sign(std::string_view message) const;

 private:
  struct impl;
  explicit KeyPair(std::shared_ptr<const impl> p) : p_(std::move(p)) {}
  std::shared_ptr<const impl> p_;
};

// Bitcoin-alphabet base58; leading zero bytes become leading "1"s.
std::string Base58Encode(std::string_view bytes);
// "did:key:z" + base58 of the Ed25519 multicodec prefix ED 01 and the key.
std::string DidKey(const Bytes32& public_key);
// "dr:" or "inv:" style identifiers: the prefix and 32 random hex digits.
std::string NewJti(std::string_view prefix);

// Payload JSON of the records, members in declaration order, absent members left out.
std::string EncodeDelegation(const types::DelegationReceipt& d);
std::string EncodeInvocation(const types::InvocationReceipt& v);

// Claims with the protocol's kind, version and a fresh jti, active from now - 60 for an hour.
types::DelegationReceipt NewDelegation(std::string cmd, std::string sub, std::int64_t now);
types::InvocationReceipt NewInvocation(std::string cmd, std::string sub, std::int64_t now);

// Knobs of the compact JWS itself. The defaults give a correct receipt.
struct JwsKnobs {
  std::optional<std::string> alg = "EdDSA";     // nullopt: a header without "alg"
  std::optional<std::string> header;            // the exact header JSON, replacing the default
  const KeyPair* sign_with = nullptr;           // sign with this key instead of the issuer's
  bool bad_signature = false;                   // one bit of the signature flipped
  bool non_canonical_s = false;                 // S + L in place of S
  std::optional<std::string> signature;         // the exact signature bytes
  std::optional<std::string> tampered_payload;  // payload JSON swapped in after signing
  bool payload_line_break = false;              // a line feed inside the payload part, signed over
  bool pad_header = false;                      // "=" padding on the part (to a multiple of 4)
  bool pad_payload = false;
  bool pad_signature = false;
};

// header.payload.signature, signed by `signer` unless the knobs say otherwise.
std::string SignJWS(const KeyPair& signer, std::string_view payload_json,
                    const JwsKnobs& knobs = {});

// How a link member is filled: from the chain, left out, or exactly as in the claims.
enum class Link { Auto, Omit, AsGiven };

struct DelegationSpec {
  const KeyPair* issuer = nullptr;         // signs the receipt; its DID is the default iss
  types::DelegationReceipt claims;         // empty iss and aud are filled from the chain
  Link prev = Link::Auto;                  // Auto: the previous receipt's hash, none on the root
  std::optional<std::string> raw_payload;  // exact payload bytes; claims are then ignored
  JwsKnobs jws;
};

struct InvocationSpec {
  const KeyPair* issuer = nullptr;
  types::InvocationReceipt claims;  // an empty iss is filled with the issuer's DID
  Link chain = Link::Auto;          // Auto: dr_chain holds the hashes of the receipts
  std::optional<std::string> raw_payload;
  JwsKnobs jws;
};

// One invocation over already minted receipts (the load harness mints many per chain).
std::string MintInvocation(const InvocationSpec& spec, std::span<const std::string> receipts);

// Mints the receipts root first; a receipt's empty aud becomes the next issuer's DID (the
// invocation's issuer for the leaf).
types::ChainBundle MintChain(std::span<const DelegationSpec> receipts, const InvocationSpec& inv,
                             std::string bundle_version = "4.0");

// A straight chain: principals[i] issues receipt i, the last principal invokes. `now` sets
// the time claims; policies and arguments are left empty.
types::ChainBundle SimpleChain(std::span<const KeyPair> principals, std::string_view cmd,
                               std::string_view sub, std::int64_t now);

// The bundle as JSON; the verify request body (the bundle's members and include_timestamps);
// the bundle header form (base64url of the bundle JSON, no padding).
std::string EncodeBundle(const types::ChainBundle& b);
std::string EncodeVerifyRequest(const types::ChainBundle& b, bool include_timestamps);
std::string EncodeBundleHeader(const types::ChainBundle& b);

}  // namespace vek::mint
