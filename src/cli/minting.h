// Minting delegation receipts and invocations from what the user gave, with the checks that
// refuse what the verifier would refuse (unless told not to check).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mint/mint.h"
#include "types/types.h"

namespace vek::cli {

// Ends the text of a refusal that --no-check would have let through.
inline constexpr std::string_view kNoCheckHint = " (--no-check mints it anyway)";

// What a delegation receipt is made of. With a parent, unset members follow the parent:
// its subject and command, its policy, its start (or now - 60 s, whichever is later) and its
// expiry (when it ends before now + ttl).
struct DelegationInput {
  std::optional<mint::KeyPair> key;
  // The issuer named in the receipt; default: the key's did:key. A did:web issuer must serve
  // this key in its DID document (vekctl did --web writes one).
  std::optional<std::string> iss;
  std::string aud;
  std::optional<std::string> sub;
  std::optional<std::string> cmd;
  std::optional<types::Policy> policy;
  std::optional<std::int64_t> nbf;
  bool exp_given = false;
  std::optional<std::int64_t> exp;  // with exp_given: the expiry, or none at all
  std::int64_t ttl = 3600;
  std::string ttl_text;               // --ttl as the user wrote it; empty when the default applies
  std::optional<std::string> parent;  // compact text of the parent receipt
  std::optional<std::uint64_t> status_index;
  std::optional<std::string> root_type;
  std::optional<types::ConsentRecord> consent;
  std::optional<types::RegulatoryMetadata> regulatory;
  std::optional<std::string> correlation_id;
  std::string budget;  // JSON text, kept as written
  // Refuse what the verifier would refuse (an audience it cannot resolve, wrong key for the
  // parent's audience, a wider policy, a longer life, a receipt already expired, a human root
  // without consent).
  bool check = true;
};

struct MintedDelegation {
  std::string jws;
  // What the user should know of the receipt though it was minted: a root that limits
  // nothing, an expiry cut to the parent's.
  std::vector<std::string> warnings;
};
Result<MintedDelegation> MintDelegation(const DelegationInput& in, std::int64_t now);

// What an invocation is made of. Unset command and subject come from the chain (the leaf's
// command, the root's subject).
struct InvocationInput {
  std::optional<mint::KeyPair> key;
  std::optional<std::string> iss;  // as for a delegation
  std::vector<std::string> chain;  // compact texts, root first
  std::optional<std::string> cmd;
  std::optional<std::string> sub;
  json::Object args;
  std::string tool_server;
  std::optional<std::string> correlation_id;
  // Refuse an invoker that is not the leaf's audience, a foreign subject or command, a chain
  // with an expired receipt, and arguments that a policy of the chain forbids.
  bool check = true;
};
Result<std::string> MintInvocation(const InvocationInput& in, std::int64_t now);

}  // namespace vek::cli
