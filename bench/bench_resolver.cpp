// Resolver hot path: a warm-cache Resolve of a did:key, on one thread and under contention,
// beside the cost of decoding the identifier when nothing is cached.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "resolver/resolver.h"

namespace {

std::string didKey() {
  // A fixed Ed25519 did:key (multicodec ED 01 + 32 bytes, base58).
  return "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
}

std::shared_ptr<vek::resolver::Resolver> sharedResolver() {
  static std::shared_ptr<vek::resolver::Resolver> r = [] {
    auto made = vek::resolver::New(10000, std::chrono::hours(1));
    return made ? *made : nullptr;
  }();
  return r;
}

void BM_ResolveWarmDidKey(benchmark::State& state) {
  auto r = sharedResolver();
  const std::string did = didKey();
  auto ctx = vek::Context::Background();
  if (!r || !r->Resolve(ctx, did)) {
    state.SkipWithError("resolver setup failed");
    return;
  }
  for (auto _ : state) {
    auto key = r->Resolve(ctx, did);
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveWarmDidKey)->ThreadRange(1, 2)->UseRealTime();

void BM_ResolveDidKeyUncached(benchmark::State& state) {
  const std::string did = didKey();
  for (auto _ : state) {
    auto key = vek::resolver::resolveDidKey(did);
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveDidKeyUncached);

}  // namespace
