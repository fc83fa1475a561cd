// Chains for the library's tests, minted by the same code as vekctl's.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "mint/mint.h"

namespace vek::apitest {

inline std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// What to mint: one delegation from a root to the invoker, then the invocation.
struct ChainSpec {
  std::string granted_cmd = "/files/read";
  std::string invoked_cmd = "/files/read";
  types::Policy policy{};
  json::Object args = {{"tool", json::Value{std::string("search")}}};
  std::string tool_server = "tool:ours";
  std::optional<std::uint64_t> status_index{};
  mint::Link prev = mint::Link::Auto;
  int receipts = 2;
};

struct Chain {
  std::vector<mint::KeyPair> keys;
  types::ChainBundle bundle;
  std::string Body(bool include_timestamps = false) const {
    return mint::EncodeVerifyRequest(bundle, include_timestamps);
  }
  std::string Header() const { return mint::EncodeBundleHeader(bundle); }
};

inline Chain Mint(const ChainSpec& spec = {}) {
  Chain c;
  for (int i = 0; i <= spec.receipts; ++i) c.keys.push_back(mint::KeyPair::Generate());
  std::vector<mint::DelegationSpec> specs(static_cast<std::size_t>(spec.receipts));
  for (std::size_t i = 0; i < specs.size(); ++i) {
    specs[i].issuer = &c.keys[i];
    specs[i].claims = mint::NewDelegation(spec.granted_cmd, "user:alice", Now());
    specs[i].claims.Policy = spec.policy;
    if (i > 0) specs[i].prev = spec.prev;
  }
  if (spec.status_index) specs[0].claims.VekStatusListIndex = *spec.status_index;
  mint::InvocationSpec inv;
  inv.issuer = &c.keys.back();
  inv.claims = mint::NewInvocation(spec.invoked_cmd, "user:alice", Now());
  inv.claims.Args = spec.args;
  inv.claims.ToolServer = spec.tool_server;
  c.bundle = mint::MintChain(specs, inv);
  return c;
}

}  // namespace vek::apitest
