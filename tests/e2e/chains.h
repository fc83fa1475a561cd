// Chains minted for end-to-end tests.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "mint/mint.h"

namespace vek::e2e {

inline std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

struct Chain {
  std::vector<mint::KeyPair> keys;
  types::ChainBundle bundle;
  std::string Body(bool include_timestamps = false) const {
    return mint::EncodeVerifyRequest(bundle, include_timestamps);
  }
};

// A straight chain of `receipts` delegations; receipt 0 carries `status_index` when given.
inline Chain MintChain(int receipts, std::optional<std::uint64_t> status_index = std::nullopt) {
  Chain c;
  for (int i = 0; i <= receipts; ++i) c.keys.push_back(mint::KeyPair::Generate());
  std::vector<mint::DelegationSpec> specs(static_cast<std::size_t>(receipts));
  for (std::size_t i = 0; i < specs.size(); ++i) {
    specs[i].issuer = &c.keys[i];
    specs[i].claims = mint::NewDelegation("/files/read", "user:alice", Now());
  }
  if (status_index) specs[0].claims.VekStatusListIndex = *status_index;
  mint::InvocationSpec inv;
  inv.issuer = &c.keys.back();
  inv.claims = mint::NewInvocation("/files/read", "user:alice", Now());
  c.bundle = mint::MintChain(specs, inv);
  return c;
}

inline std::string ValidVerdict(const Chain& c) {
  return "{\"valid\":true,\"context\":{\"root_principal\":\"" + c.keys[0].DID() +
         "\",\"leaf_policy\":{},\"chain_depth\":" + std::to_string(c.bundle.Receipts.size()) +
         "}}\n";
}

// "VALID", the verdict's error code, or what came back instead.
inline std::string VerifyCode(int port, const Chain& c) {
  auto r = Http(port, "POST", "/verify", c.Body());
  if (!r) return "no answer";
  if (r->body.rfind("{\"valid\":true", 0) == 0) return "VALID";
  auto p = r->body.find("\"code\":\"");
  if (p == std::string::npos) return r->body;
  return r->body.substr(p + 8, r->body.find('"', p + 8) - p - 8);
}

}  // namespace vek::e2e
