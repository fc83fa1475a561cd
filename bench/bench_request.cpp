// The request path without the network: the service's own handler stack (rate limiter,
// router, verify handler with the collaborators the service builds by default, the replay
// check and metrics) driven with in-memory requests, every one with a fresh invocation.
// What remains between this and the load harness's server CPU per request is HTTP on
// sockets: parsing, the event loop and the system calls.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "engine/engine.h"
#include "health/health.h"
#include "load/bodies.h"
#include "middleware/rate_limiter.h"
#include "net/router.h"
#include "server/verify_handler.h"

namespace {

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

// The service's collaborators as the entry builds them by default (with room in the
// replay record for every body), and its routes.
std::unique_ptr<vek::engine::Engine> DefaultEngine() {
  // The engine's start-up records would interleave with the figures.
  vek::log::SetDefault(std::make_shared<const vek::log::Logger>(
      vek::log::Format::Text, vek::log::Level::Error, vek::log::StderrSink()));
  auto cfg = vek::config::Load([](std::string_view name) -> std::optional<std::string> {
    if (name == "NONCE_STORE_MAX_ENTRIES") return "4194304";
    return std::nullopt;
  });
  return std::move(*vek::engine::Engine::New(std::move(*cfg)));
}

struct Service {
  Service() {
    mux.Handle("/healthz", vek::health::Handler(vek::health::ReadyFunc{}));
    mux.Handle("/verify", vek::server::verifyHandler(*engine));
    root = limiter->Middleware(mux.AsHandler());
  }
  std::unique_ptr<vek::engine::Engine> engine = DefaultEngine();
  std::unique_ptr<vek::middleware::RateLimiter> limiter =
      vek::middleware::NewRateLimiter(1e12, 1e12, false);
  vek::net::Router mux;
  vek::net::Handler root;
};

// The load harness's bodies: one chain and fresh invocations under it; `distinct` mints a
// new chain for every body, `broken` one whose last link is wrong.
std::vector<std::string> Bodies(std::size_t n, std::size_t depth, bool distinct, bool broken) {
  const std::int64_t now = vek::benchload::Now();
  std::vector<std::string> out;
  vek::benchload::Chain chain;
  for (std::size_t b = 0; b < n; ++b) {
    if (b == 0 || distinct) chain = vek::benchload::MintDelegations(depth, now, broken);
    out.push_back(vek::benchload::InvocationBody(chain, now));
  }
  return out;
}

// An in-memory request as the server hands it to the handler stack; `body` stays alive
// for the request's life.
vek::net::Request MakeRequest(const char* method, const char* path, const std::string* body) {
  vek::net::Request r;
  r.method = method;
  r.target = r.path = path;
  r.remote_addr = "127.0.0.1:50000";
  r.headers.Add("Host", "127.0.0.1:8080");
  if (body != nullptr) {
    r.headers.Add("Content-Type", "application/json");
    r.body = std::make_shared<MemoryBody>(*body);
  }
  return r;
}

void runRequests(benchmark::State& state, const std::vector<std::string>& bodies,
                 std::string_view want) {
  auto svc = std::make_unique<Service>();
  BufferWriter w;
  std::size_t i = 0;
  auto serve = [&](const std::string& body) {
    vek::net::Request r = MakeRequest("POST", "/verify", &body);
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
    vek::net::Request r = MakeRequest("POST", "/verify", &bodies[0]);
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
    vek::net::Request r = MakeRequest("GET", "/healthz", nullptr);
    w.Reset();
    svc.root(w, r);
  }
}
BENCHMARK(BM_RequestPathHealthz)->Name("BM_RequestPath/healthz");

}  // namespace
