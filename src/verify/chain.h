// The chain verifier: one call decides whether a bundle is a valid delegation chain from a
// root principal down to the invoker and whether the invocation is covered by it. The
// first failing check decides the verdict; nothing is thrown.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "types/types.h"

namespace vek::resolver {
class Resolver;
}
namespace vek::revocation {
class StatusChecker;
class LocalStore;
}  // namespace vek::revocation
namespace vek::store {
class Store;
}
namespace vek::anchor {
class RootPool;
}

namespace vek::verify {

class VerifiedCache;
class DecodedReceiptCache;

// The collaborators of one call. The pointers do not own: the entry owns the collaborators
// for the life of the process, and every request shares them, so copying Deps is cheap.
// Callers that need both settings of IncludeTimestamps can keep two prepared records.
struct Deps {
  resolver::Resolver* Resolver = nullptr;             // required
  revocation::StatusChecker* Revocation = nullptr;    // null: no remote revocation check
  revocation::LocalStore* LocalRevocation = nullptr;  // null: no local revocation check
  store::Store* Store = nullptr;                      // null: no persistence, no timestamps
  std::string ServerIdentity;                         // empty: any tool_server passes
  bool IncludeTimestamps = false;
  const anchor::RootPool* TSARootPool = nullptr;  // null: the system's trust store
  // Delegation receipts that verified before; null: every signature is computed.
  VerifiedCache* Verified = nullptr;
  // Delegation receipts decoded before; null: every payload is decoded.
  DecodedReceiptCache* Decoded = nullptr;
  // Wall-clock seconds since the epoch; empty reads the system clock. A test seam.
  std::function<std::int64_t()> NowFunc;
};

inline constexpr std::size_t maxChainDepth = 16;

// What a valid chain established beside its verdict: the invocation's claims as decoded on
// the way (its jti is what the replay check would decode from the same text) and when the
// chain stops verifying.
struct Facts {
  types::InvocationReceipt Invocation;
  // The earliest exp among the delegation receipts; empty when none of them expires.
  std::optional<std::int64_t> Expires;
  // The second at which the validity windows were judged.
  std::int64_t Now = 0;
};

types::VerificationResult Chain(const Context& ctx, const types::ChainBundle& bundle,
                                const Deps& deps);
// The same; for a valid verdict it also fills `facts` (left untouched otherwise).
types::VerificationResult Chain(const Context& ctx, const types::ChainBundle& bundle,
                                const Deps& deps, Facts* facts);

}  // namespace vek::verify
