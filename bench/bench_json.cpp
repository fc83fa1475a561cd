// The JSON records on the request path: decoding a three-receipt verify request body and one
// receipt's payload, and writing the success verdict the service answers with.
#include <benchmark/benchmark.h>

#include <chrono>

#include "mint/mint.h"
#include "receipt/compact.h"
#include "resolver/resolver.h"
#include "types/types.h"
#include "verify/chain.h"

namespace {

std::vector<vek::mint::KeyPair> Principals(int n) {
  std::vector<vek::mint::KeyPair> p;
  for (int i = 1; i <= n; ++i)
    p.push_back(*vek::mint::KeyPair::FromSeed(std::string(32, static_cast<char>(i))));
  return p;
}

vek::types::ChainBundle ThreeReceipts() {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return vek::mint::SimpleChain(Principals(4), "/files/read", "user:alice", now);
}

void BM_DecodeVerifyRequest(benchmark::State& state) {
  const std::string body = vek::mint::EncodeVerifyRequest(ThreeReceipts(), false);
  for (auto _ : state) {
    vek::types::VerifyRequest req;
    auto s = vek::types::DecodeVerifyRequest(body, false, req);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeVerifyRequest);

// One delegation receipt's payload: base64url and the claims record with its policy.
void BM_DecodeReceiptPayload(benchmark::State& state) {
  const std::string receipt = ThreeReceipts().Receipts[1];
  for (auto _ : state) {
    vek::types::DelegationReceipt claims;
    auto s = vek::receipt::decodeJWTPayload(receipt, claims);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_DecodeReceiptPayload);

void BM_WriteSuccessVerdict(benchmark::State& state) {
  auto resolver = *vek::resolver::New(100, std::chrono::minutes(5));
  vek::verify::Deps deps;
  deps.Resolver = resolver.get();
  auto verdict = vek::verify::Chain(vek::Context::Background(), ThreeReceipts(), deps);
  if (!verdict.Valid) {
    state.SkipWithError("the chain did not verify");
    return;
  }
  for (auto _ : state) {
    std::string out = vek::types::EncodeResult(verdict);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteSuccessVerdict);

}  // namespace
