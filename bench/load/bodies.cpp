// Verify request bodies for the benchmarks.
#include "bodies.h"

#include <chrono>

#include "base/json.h"

namespace vek::benchload {

namespace {

// A policy that narrows with every hop: a lower cost cap, no new tools or resources.
types::Policy PolicyAt(std::size_t hop) {
  types::Policy p;
  p.MaxCostUSD = 100.0 - static_cast<double>(hop) * 5.0;
  p.PIIAccess = false;
  p.WriteAccess = false;
  p.AllowedTools = {"search", "read_file"};
  if (hop == 0) p.AllowedTools.push_back("write_file");
  p.AllowedResources = {"https://files.example/docs/*"};
  p.AllowedDataClasses = {"public", "internal"};
  return p;
}

}  // namespace

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Chain MintDelegations(std::size_t depth, std::int64_t now, bool break_last_link) {
  Chain c;
  for (std::size_t i = 0; i <= depth; ++i) c.principals.push_back(mint::KeyPair::Generate());
  std::vector<mint::DelegationSpec> specs(depth);
  for (std::size_t i = 0; i < depth; ++i) {
    specs[i].issuer = &c.principals[i];
    specs[i].claims = mint::NewDelegation("/tools/search", "user:alice", now);
    specs[i].claims.Policy = PolicyAt(i);
  }
  auto& root = specs[0].claims;
  root.VekRootType = "human";
  root.VekConsent = types::ConsentRecord{"explicit_ui", "2025-01-01T00:00:00Z", "sess-4711",
                                         "sha256:policy", "en-GB"};
  root.CorrelationID = "corr-load";
  if (break_last_link && depth > 1) {
    specs[depth - 1].prev = mint::Link::AsGiven;
    specs[depth - 1].claims.PrevDRHash = "sha256:" + std::string(64, '0');
  }
  mint::InvocationSpec unused;
  unused.issuer = &c.principals[depth];
  unused.claims = mint::NewInvocation("/tools/search", "user:alice", now);
  c.receipts = mint::MintChain(specs, unused).Receipts;
  return c;
}

std::string InvocationBody(const Chain& c, std::int64_t now) {
  mint::InvocationSpec inv;
  inv.issuer = &c.principals.back();
  inv.claims = mint::NewInvocation("/tools/search", "user:alice", now);
  json::Object& args = inv.claims.Args;
  args["tool"].v = std::string("search");
  args["resource_uri"].v = std::string("https://files.example/docs/report.pdf");
  args["estimated_cost_usd"].v = 0.25;
  args["data_class"].v = std::string("internal");
  types::ChainBundle b;
  b.BundleVersion = "4.0";
  b.Receipts = c.receipts;
  b.Invocation = mint::MintInvocation(inv, c.receipts);
  return mint::EncodeVerifyRequest(b, false);
}

}  // namespace vek::benchload
