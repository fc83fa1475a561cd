// vekctl: mint keys, delegation receipts, invocations and bundles, take them apart, and
// verify bundles offline or against a running service. Run is the whole command line;
// the minting and verifying steps underneath it are exported for the demo and the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cli/io.h"
#include "mint/mint.h"
#include "types/types.h"

namespace vek::cli {

inline constexpr int kExitOK = 0;       // done; or the bundle verified as valid
inline constexpr int kExitInvalid = 1;  // the verdict is invalid (or a problem was found)
inline constexpr int kExitError = 2;    // bad arguments, unreadable input, unreachable server

// The arguments after the program name.
int Run(const std::vector<std::string>& args, IO& io);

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
  std::optional<std::string> parent;  // compact text of the parent receipt
  std::optional<std::uint64_t> status_index;
  std::optional<std::string> root_type;
  std::optional<types::ConsentRecord> consent;
  std::optional<types::RegulatoryMetadata> regulatory;
  std::optional<std::string> correlation_id;
  std::string budget;  // JSON text, kept as written
  // Refuse what the verifier would refuse (wrong key for the parent's audience, a wider
  // policy, a longer life, a receipt already expired, a human root without consent).
  bool check = true;
};
Result<std::string> MintDelegation(const DelegationInput& in, std::int64_t now);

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

// The verifier run in this process: did:key and did:web issuers, no revocation, no
// replay record, no receipt store.
Result<types::VerificationResult> VerifyOffline(const types::ChainBundle& bundle,
                                                std::chrono::milliseconds timeout);

// POSTs `body` to the service at `server` (a base URL, or one ending in /verify).
struct ServerAnswer {
  int status = 0;
  std::string content_type;
  std::string body;
};
Result<ServerAnswer> PostVerify(std::string_view server, std::string_view body,
                                std::chrono::milliseconds timeout);

}  // namespace vek::cli
