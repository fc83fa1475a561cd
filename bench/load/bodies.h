// The verify request bodies the benchmarks send: a delegation chain root -> ... -> leaf
// (human root with consent, hash links, policies that narrow with every hop, nbf in the
// past) and invocations under it, each with its own "inv:" jti. Shared by the load
// harness's minting tool and the in-process request-path benchmark, so that both measure
// the same requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mint/mint.h"

namespace vek::benchload {

// Seconds since the epoch.
std::int64_t Now();

struct Chain {
  std::vector<mint::KeyPair> principals;  // the depth issuers, then the invoker
  std::vector<std::string> receipts;
};

// Mints a chain of `depth` delegations with fresh principals. With break_last_link (and a
// depth of at least 2) the last receipt names a wrong prev_dr_hash.
Chain MintDelegations(std::size_t depth, std::int64_t now, bool break_last_link);

// One verify request body: a fresh invocation by the chain's invoker, within its policies.
std::string InvocationBody(const Chain& c, std::int64_t now);

}  // namespace vek::benchload
