// Writes verify request bodies for the load harness, one JSON body per line:
//   shared:   one delegation chain (human root with consent, attenuating policies, hash
//             links, nbf in the past) and a fresh invocation with its own "inv:" jti in
//             every body, as an agent calling many times under one delegation does;
//   distinct: every body carries a chain of its own (fresh principals, fresh receipts);
//   broken:   one body whose last receipt names a wrong prev_dr_hash.
// Usage: bench_mint shared|distinct|broken COUNT [DEPTH] > bodies.txt
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "mint/mint.h"

namespace {

using vek::mint::KeyPair;

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A policy that narrows with every hop: a lower cost cap, no new tools or resources.
vek::types::Policy PolicyAt(std::size_t hop) {
  vek::types::Policy p;
  p.MaxCostUSD = 100.0 - static_cast<double>(hop) * 5.0;
  p.PIIAccess = false;
  p.WriteAccess = false;
  p.AllowedTools = {"search", "read_file"};
  if (hop == 0) p.AllowedTools.push_back("write_file");
  p.AllowedResources = {"https://files.example/docs/*"};
  p.AllowedDataClasses = {"public", "internal"};
  return p;
}

struct Chain {
  std::vector<KeyPair> principals;  // depth issuers, then the invoker
  std::vector<std::string> receipts;
};

Chain MintDelegations(std::size_t depth, std::int64_t now, bool break_last_link) {
  Chain c;
  for (std::size_t i = 0; i <= depth; ++i) c.principals.push_back(KeyPair::Generate());
  std::vector<vek::mint::DelegationSpec> specs(depth);
  for (std::size_t i = 0; i < depth; ++i) {
    specs[i].issuer = &c.principals[i];
    specs[i].claims = vek::mint::NewDelegation("/tools/search", "user:alice", now);
    specs[i].claims.Policy = PolicyAt(i);
  }
  auto& root = specs[0].claims;
  root.VekRootType = "human";
  root.VekConsent = vek::types::ConsentRecord{"explicit_ui", "2025-01-01T00:00:00Z", "sess-4711",
                                              "sha256:policy", "en-GB"};
  root.CorrelationID = "corr-load";
  if (break_last_link && depth > 1) {
    specs[depth - 1].prev = vek::mint::Link::AsGiven;
    specs[depth - 1].claims.PrevDRHash = "sha256:" + std::string(64, '0');
  }
  vek::mint::InvocationSpec unused;
  unused.issuer = &c.principals[depth];
  unused.claims = vek::mint::NewInvocation("/tools/search", "user:alice", now);
  c.receipts = vek::mint::MintChain(specs, unused).Receipts;
  return c;
}

std::string InvocationBody(const Chain& c, std::int64_t now) {
  vek::mint::InvocationSpec inv;
  inv.issuer = &c.principals.back();
  inv.claims = vek::mint::NewInvocation("/tools/search", "user:alice", now);
  vek::json::Object& args = inv.claims.Args;
  args["tool"].v = std::string("search");
  args["resource_uri"].v = std::string("https://files.example/docs/report.pdf");
  args["estimated_cost_usd"].v = 0.25;
  args["data_class"].v = std::string("internal");
  vek::types::ChainBundle b;
  b.BundleVersion = "4.0";
  b.Receipts = c.receipts;
  b.Invocation = vek::mint::MintInvocation(inv, c.receipts);
  return vek::mint::EncodeVerifyRequest(b, false);
}

void Put(const std::string& body) {
  std::fwrite(body.data(), 1, body.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s shared|distinct|broken COUNT [DEPTH]\n", argv[0]);
    return 2;
  }
  std::string_view mode = argv[1];
  long count = std::atol(argv[2]);
  long depth = argc > 3 ? std::atol(argv[3]) : 3;
  if (count < 1 || depth < 1 || depth > 16) {
    std::fprintf(stderr, "COUNT must be positive and DEPTH within 1..16\n");
    return 2;
  }
  const std::int64_t now = Now();
  const auto d = static_cast<std::size_t>(depth);
  if (mode == "shared") {
    Chain c = MintDelegations(d, now, false);
    for (long i = 0; i < count; ++i) Put(InvocationBody(c, now));
  } else if (mode == "distinct") {
    for (long i = 0; i < count; ++i) Put(InvocationBody(MintDelegations(d, now, false), now));
  } else if (mode == "broken") {
    Chain c = MintDelegations(d < 2 ? 2 : d, now, true);
    for (long i = 0; i < count; ++i) Put(InvocationBody(c, now));
  } else {
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
