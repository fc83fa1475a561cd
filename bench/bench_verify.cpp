// Chain verification costs: one Ed25519 verification (one input over and over, distinct
// inputs in turn, the request-path benchmark's receipts in turn), a valid three-receipt
// did:key chain with the resolver's cache warm (with and without the collaborators the
// service always has), chains of 1 to 16 receipts with the verified-receipt cache warm as
// well, and a chain that fails its hash link before any signature work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "base/encoding.h"
#include "load/bodies.h"
#include "mint/mint.h"
#include "receipt/compact.h"
#include "resolver/resolver.h"
#include "revocation/local_store.h"
#include "store/memory_store.h"
#include "verify/chain.h"
#include "verify/decoded_cache.h"
#include "verify/ed25519.h"
#include "verify/verified_cache.h"

namespace {

using vek::mint::KeyPair;

std::vector<KeyPair> Principals(int n) {
  std::vector<KeyPair> p;
  for (int i = 1; i <= n; ++i)
    p.push_back(*KeyPair::FromSeed(std::string(32, static_cast<char>(i))));
  return p;
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void BM_VerifyEd25519(benchmark::State& state) {
  KeyPair k = Principals(1)[0];
  auto bundle = vek::mint::SimpleChain(Principals(2), "/files/read", "user:alice", Now());
  // A real receipt's signing input and signature.
  const std::string& compact = bundle.Receipts[0];
  auto parts = vek::receipt::SplitJWT(compact);
  std::string input(compact.substr(0, parts.part[0].size() + 1 + parts.part[1].size()));
  std::string sig = k.Sign(input);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vek::verify::verifyEd25519(k.PublicKey(), input, sig));
  }
}
BENCHMARK(BM_VerifyEd25519);

// The same verification over 1,024 different keys, messages and signatures in turn, as a
// stream of distinct chains brings them. The arithmetic's branches follow the scalars'
// digits, so one triple verified over and over is cheaper than each new one: this is what a
// verification costs the request path.
struct Triple {
  vek::verify::Ed25519PublicKey key;
  std::string message, signature;
};

void verifyInTurn(benchmark::State& state, const std::vector<Triple>& triples) {
  std::size_t i = 0;
  for (auto _ : state) {
    const Triple& t = triples[i++ % triples.size()];
    benchmark::DoNotOptimize(vek::verify::verifyEd25519(t.key, t.message, t.signature));
  }
}

void BM_VerifyEd25519Distinct(benchmark::State& state) {
  std::vector<Triple> triples;
  for (int i = 0; i < 1024; ++i) {
    std::string seed(32, '\0');
    for (int b = 0; b < 4; ++b) seed[b] = static_cast<char>((i + 1) >> (8 * b));
    KeyPair k = *KeyPair::FromSeed(seed);
    auto bundle = vek::mint::SimpleChain(std::vector<KeyPair>{k, k}, "/files/read", "user:alice", Now() + i);
    const std::string& compact = bundle.Receipts[0];
    auto parts = vek::receipt::SplitJWT(compact);
    std::string input(compact.substr(0, parts.part[0].size() + 1 + parts.part[1].size()));
    triples.push_back({k.PublicKey(), input, k.Sign(input)});
  }
  verifyInTurn(state, triples);
}
BENCHMARK(BM_VerifyEd25519Distinct)->Name("BM_VerifyEd25519/distinct");

// The same over the delegation receipts of BM_RequestPath/distinct's chains (the load
// harness's bodies): their signing inputs are about twice as long as a minimal receipt's,
// and the SHA-512 inside a verification grows with them. What each receipt of a distinct
// chain costs the request path in curve arithmetic and hashing.
void BM_VerifyEd25519RequestReceipts(benchmark::State& state) {
  std::vector<Triple> triples;
  while (triples.size() < 1024) {
    vek::benchload::Chain chain = vek::benchload::MintDelegations(3, Now(), false);
    for (std::size_t r = 0; r < chain.receipts.size(); ++r) {
      const std::string& compact = chain.receipts[r];
      auto parts = vek::receipt::SplitJWT(compact);
      auto sig = vek::encoding::Base64URLDecode(parts.part[2]);
      if (!sig) {
        state.SkipWithError("undecodable signature");
        return;
      }
      triples.push_back({chain.principals[r].PublicKey(),
                         std::string(vek::receipt::SigningInput(compact, parts)), *sig});
    }
  }
  verifyInTurn(state, triples);
}
BENCHMARK(BM_VerifyEd25519RequestReceipts)->Name("BM_VerifyEd25519/request_receipts");

struct ChainSetup {
  std::shared_ptr<vek::resolver::Resolver> resolver = *vek::resolver::NewWithCircuitBreaker(
      1000, std::chrono::minutes(5), 5, std::chrono::minutes(1));
  std::shared_ptr<vek::revocation::LocalRevocationStore> local =
      vek::revocation::NewLocalRevocationStore();
  std::unique_ptr<vek::store::MemoryStore> store = *vek::store::NewMemoryStore(10000);
  std::vector<KeyPair> principals = Principals(4);
  vek::types::ChainBundle bundle =
      vek::mint::SimpleChain(principals, "/files/read", "user:alice", Now());
};

void runChain(benchmark::State& state, const vek::types::ChainBundle& bundle,
              const vek::verify::Deps& deps, bool want_valid) {
  auto ctx = vek::Context::Background();
  // Warms the resolver's cache.
  if (vek::verify::Chain(ctx, bundle, deps).Valid != want_valid) {
    state.SkipWithError("unexpected verdict");
    return;
  }
  for (auto _ : state) {
    auto v = vek::verify::Chain(ctx, bundle, deps);
    benchmark::DoNotOptimize(v);
  }
}

void BM_ChainValid3(benchmark::State& state) {
  ChainSetup s;
  vek::verify::Deps deps;
  deps.Resolver = s.resolver.get();
  runChain(state, s.bundle, deps, true);
}
BENCHMARK(BM_ChainValid3);

// As the service runs it by default: a local revocation store and a receipt store.
void BM_ChainValid3WithStores(benchmark::State& state) {
  ChainSetup s;
  vek::verify::Deps deps;
  deps.Resolver = s.resolver.get();
  deps.LocalRevocation = s.local.get();
  deps.Store = s.store.get();
  runChain(state, s.bundle, deps, true);
}
BENCHMARK(BM_ChainValid3WithStores);

// As the service runs it, with the verified-receipt and decoded-receipt caches warm: only
// the invocation is decoded and its signature computed. A straight chain of `depth` receipts, fresh
// keys each.
void BM_ChainWarmCache(benchmark::State& state) {
  ChainSetup s;
  const auto depth = static_cast<int>(state.range(0));
  std::vector<KeyPair> keys;
  for (int i = 0; i <= depth; ++i) keys.push_back(KeyPair::Generate());
  auto bundle = vek::mint::SimpleChain(keys, "/files/read", "user:alice", Now());
  vek::verify::VerifiedCache cache(vek::verify::kDefaultVerifiedCacheEntries);
  vek::verify::DecodedReceiptCache decoded(vek::verify::kDefaultDecodedReceiptEntries);
  vek::verify::Deps deps;
  deps.Resolver = s.resolver.get();
  deps.LocalRevocation = s.local.get();
  deps.Store = s.store.get();
  deps.Verified = &cache;
  deps.Decoded = &decoded;
  runChain(state, bundle, deps, true);
}
BENCHMARK(BM_ChainWarmCache)->Arg(1)->Arg(3)->Arg(4)->Arg(16);

void BM_ChainBrokenLink(benchmark::State& state) {
  ChainSetup s;
  std::vector<vek::mint::DelegationSpec> specs(3);
  for (int i = 0; i < 3; ++i) {
    specs[i].issuer = &s.principals[i];
    specs[i].claims = vek::mint::NewDelegation("/files/read", "user:alice", Now());
  }
  specs[2].prev = vek::mint::Link::AsGiven;
  specs[2].claims.PrevDRHash = "sha256:" + std::string(64, '0');
  vek::mint::InvocationSpec inv;
  inv.issuer = &s.principals[3];
  inv.claims = vek::mint::NewInvocation("/files/read", "user:alice", Now());
  auto bundle = vek::mint::MintChain(specs, inv);
  vek::verify::Deps deps;
  deps.Resolver = s.resolver.get();
  runChain(state, bundle, deps, false);
}
BENCHMARK(BM_ChainBrokenLink);

}  // namespace
