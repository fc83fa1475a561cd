// The request path without the network: the service's own handler stack (rate limiter,
// router, verify handler with the collaborators the service builds by default, the replay
// check and metrics) driven with in-memory requests, every one with a fresh invocation.
// What remains between this and the load harness's server CPU per request is HTTP on
// sockets: parsing, the event loop and the system calls.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "health/health.h"
#include "middleware/rate_limiter.h"
#include "mint/mint.h"
#include "net/router.h"
#include "nonce/memory_store.h"
#include "resolver/resolver.h"
#include "revocation/local_store.h"
#include "server/verify_handler.h"
#include "store/memory_store.h"
#include "verify/chain.h"
#include "verify/decoded_cache.h"
#include "verify/verified_cache.h"

namespace {

using namespace std::chrono_literals;
using vek::mint::KeyPair;

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A body already in memory, as the server hands over one that arrived whole.
class MemoryBody final : public vek::net::BodySource {
 public:
  explicit MemoryBody(const std::string& b) : b_(b) {}
  vek::Result<Body> Read(std::int64_t limit) override {
    std::size_t lim = limit < 0 ? 0 : static_cast<std::size_t>(limit);
    return Body{std::string_view(b_).substr(0, lim), b_.size() > lim};
  }

 private:
  const std::string& b_;
};

// Collects the answer like the server's writer: headers, status, a buffered body.
class BufferWriter final : public vek::net::ResponseWriter {
 public:
  vek::net::Headers& Header() override { return h_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  vek::Status Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return vek::Ok();
  }
  void CloseAfterResponse() override {}
  void Reset() {
    h_.Clear();
    status_ = 0;
    body_.clear();
  }
  int status_ = 0;
  std::string body_;

 private:
  vek::net::Headers h_;
};

// The service's collaborators as the entry builds them by default, and its routes.
struct Service {
  Service() {
    deps.Resolver = resolver.get();
    deps.LocalRevocation = local.get();
    deps.Store = store.get();
    deps.Verified = verified.get();
    deps.Decoded = decoded.get();
    mux.Handle("/healthz", vek::health::Handler(vek::health::ReadyFunc{}));
    mux.Handle("/verify", vek::server::verifyHandler(1 << 20, deps, nonces.get()));
    root = limiter->Middleware(mux.AsHandler());
  }
  std::shared_ptr<vek::resolver::Resolver> resolver =
      *vek::resolver::NewWithCircuitBreaker(10000, 1h, 5, 60s);
  std::shared_ptr<vek::revocation::LocalRevocationStore> local =
      vek::revocation::NewLocalRevocationStore();
  std::unique_ptr<vek::store::MemoryStore> store = *vek::store::NewMemoryStore(0);
  std::unique_ptr<vek::verify::VerifiedCache> verified =
      std::make_unique<vek::verify::VerifiedCache>(vek::verify::kDefaultVerifiedCacheEntries);
  std::unique_ptr<vek::verify::DecodedReceiptCache> decoded =
      std::make_unique<vek::verify::DecodedReceiptCache>(
          vek::verify::kDefaultDecodedReceiptEntries);
  std::unique_ptr<vek::nonce::Store> nonces = vek::nonce::New(1 << 22, 3600s);
  std::unique_ptr<vek::middleware::RateLimiter> limiter =
      vek::middleware::NewRateLimiter(1e12, 1e12, false);
  vek::verify::Deps deps;
  vek::net::Router mux;
  vek::net::Handler root;
};

vek::types::Policy PolicyAt(std::size_t hop) {
  vek::types::Policy p;
  p.MaxCostUSD = 100.0 - static_cast<double>(hop) * 5.0;
  p.PIIAccess = false;
  p.WriteAccess = false;
  p.AllowedTools = {"search", "read_file"};
  p.AllowedResources = {"https://files.example/docs/*"};
  p.AllowedDataClasses = {"public", "internal"};
  return p;
}

// The load harness's bodies: one chain (human root with consent, attenuating policies) and
// fresh invocations; `distinct` mints a new chain for every body.
std::vector<std::string> Bodies(std::size_t n, std::size_t depth, bool distinct, bool broken) {
  const std::int64_t now = Now();
  std::vector<std::string> out;
  std::vector<KeyPair> keys;
  std::vector<std::string> receipts;
  for (std::size_t b = 0; b < n; ++b) {
    if (b == 0 || distinct) {
      keys.clear();
      for (std::size_t i = 0; i <= depth; ++i) keys.push_back(KeyPair::Generate());
      std::vector<vek::mint::DelegationSpec> specs(depth);
      for (std::size_t i = 0; i < depth; ++i) {
        specs[i].issuer = &keys[i];
        specs[i].claims = vek::mint::NewDelegation("/tools/search", "user:alice", now);
        specs[i].claims.Policy = PolicyAt(i);
      }
      specs[0].claims.VekRootType = "human";
      specs[0].claims.VekConsent = vek::types::ConsentRecord{"explicit_ui", "2025-01-01T00:00:00Z",
                                                             "sess-4711", "sha256:policy", "en-GB"};
      if (broken) {
        specs[depth - 1].prev = vek::mint::Link::AsGiven;
        specs[depth - 1].claims.PrevDRHash = "sha256:" + std::string(64, '0');
      }
      vek::mint::InvocationSpec unused;
      unused.issuer = &keys[depth];
      unused.claims = vek::mint::NewInvocation("/tools/search", "user:alice", now);
      receipts = vek::mint::MintChain(specs, unused).Receipts;
    }
    vek::mint::InvocationSpec inv;
    inv.issuer = &keys[depth];
    inv.claims = vek::mint::NewInvocation("/tools/search", "user:alice", now);
    inv.claims.Args["tool"].v = std::string("search");
    inv.claims.Args["resource_uri"].v = std::string("https://files.example/docs/report.pdf");
    inv.claims.Args["estimated_cost_usd"].v = 0.25;
    inv.claims.Args["data_class"].v = std::string("internal");
    vek::types::ChainBundle bundle;
    bundle.BundleVersion = "4.0";
    bundle.Receipts = receipts;
    bundle.Invocation = vek::mint::MintInvocation(inv, receipts);
    out.push_back(vek::mint::EncodeVerifyRequest(bundle, false));
  }
  return out;
}

void runRequests(benchmark::State& state, const std::vector<std::string>& bodies,
                 std::string_view want) {
  auto svc = std::make_unique<Service>();
  BufferWriter w;
  std::size_t i = 0;
  auto serve = [&](const std::string& body) {
    vek::net::Request r;
    r.method = "POST";
    r.target = r.path = "/verify";
    r.remote_addr = "127.0.0.1:50000";
    r.headers.Add("Host", "127.0.0.1:8080");
    r.headers.Add("Content-Type", "application/json");
    r.body = std::make_shared<MemoryBody>(body);
    w.Reset();
    svc->root(w, r);
  };
  // Warm-up: the resolver's keys, the verified receipts, threads' allocator caches.
  for (std::size_t k = 0; k < 8 && k < bodies.size(); ++k) serve(bodies[i++]);
  if (w.body_.find(want) == std::string::npos) {
    state.SkipWithError(("unexpected answer: " + w.body_.substr(0, 200)).c_str());
    return;
  }
  for (auto _ : state) {
    if (i == bodies.size()) {
      // Every body has been used once: start again on fresh collaborators (outside the
      // timing), so that no jti is replayed and no distinct chain is seen twice.
      state.PauseTiming();
      svc = std::make_unique<Service>();
      i = 0;
      for (std::size_t k = 0; k < 8; ++k) serve(bodies[i++]);
      state.ResumeTiming();
    }
    serve(bodies[i++]);
  }
  if (w.body_.find(want) == std::string::npos) state.SkipWithError("unexpected answer");
}

void BM_RequestPathShared(benchmark::State& state) {
  static const auto bodies = Bodies(8192, 3, false, false);
  runRequests(state, bodies, R"("valid":true)");
}
BENCHMARK(BM_RequestPathShared)->Name("BM_RequestPath/shared");

// The shared chain at 1, 4 and 16 receipts: the request path's cost by depth.
void BM_RequestPathDepth(benchmark::State& state) {
  const auto depth = static_cast<std::size_t>(state.range(0));
  const auto bodies = Bodies(4096, depth, false, false);
  runRequests(state, bodies, R"("valid":true)");
}
BENCHMARK(BM_RequestPathDepth)->Name("BM_RequestPath/depth")->Arg(1)->Arg(4)->Arg(16);

void BM_RequestPathDistinct(benchmark::State& state) {
  static const auto bodies = Bodies(2048, 3, true, false);
  runRequests(state, bodies, R"("valid":true)");
}
BENCHMARK(BM_RequestPathDistinct)->Name("BM_RequestPath/distinct");

void BM_RequestPathBroken(benchmark::State& state) {
  static const auto bodies = Bodies(1, 3, false, true);
  auto svc = std::make_unique<Service>();
  BufferWriter w;
  for (auto _ : state) {
    vek::net::Request r;
    r.method = "POST";
    r.target = r.path = "/verify";
    r.remote_addr = "127.0.0.1:50000";
    r.headers.Add("Host", "127.0.0.1:8080");
    r.body = std::make_shared<MemoryBody>(bodies[0]);
    w.Reset();
    svc->root(w, r);
  }
  if (w.body_.find("CHAIN_BREAK") == std::string::npos) state.SkipWithError("unexpected answer");
}
BENCHMARK(BM_RequestPathBroken)->Name("BM_RequestPath/broken_link");

void BM_RequestPathHealthz(benchmark::State& state) {
  Service svc;
  BufferWriter w;
  for (auto _ : state) {
    vek::net::Request r;
    r.method = "GET";
    r.target = r.path = "/healthz";
    r.remote_addr = "127.0.0.1:50000";
    w.Reset();
    svc.root(w, r);
  }
}
BENCHMARK(BM_RequestPathHealthz)->Name("BM_RequestPath/healthz");

}  // namespace
