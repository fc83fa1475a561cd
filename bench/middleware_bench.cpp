// Hot paths that every verify request crosses: the memory replay store's Check (and what a
// full record costs), the rate limiter's per-request path, and one metrics increment.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "middleware/rate_limiter.h"
#include "nonce/memory_store.h"

namespace {

using namespace std::chrono_literals;

// Writes i into the last twelve characters of a jti in place, as a request would hand
// over a freshly decoded (cache-hot) jti.
void SetSerial(std::string& jti, std::uint64_t i) {
  for (std::size_t p = jti.size(); p > jti.size() - 12; --p, i /= 10) {
    jti[p - 1] = static_cast<char>('0' + i % 10);
  }
}

constexpr std::int64_t kNow = 1'700'000'000;

vek::nonce::Use Fresh(std::string_view jti, std::int64_t now = kNow) {
  return {.jti = jti, .now = now, .issued_at = now};
}

// A new jti each time: one lookup and one insert.
void BM_MemoryStoreCheckNew(benchmark::State& state) {
  static std::unique_ptr<vek::nonce::Store> store;
  static std::atomic<std::uint64_t> next{0};
  if (state.thread_index() == 0) {
    store =
        vek::nonce::New(static_cast<std::int64_t>(state.max_iterations) * state.threads(), 3600s);
    next = 0;
  }
  std::string jti = "inv:0b7c5f1e-4a2d-4c8e-9f3a-000000000000";
  for (auto _ : state) {
    SetSerial(jti, next.fetch_add(1, std::memory_order_relaxed));
    benchmark::DoNotOptimize(store->Check(Fresh(jti)));
  }
}
BENCHMARK(BM_MemoryStoreCheckNew)->Iterations(100000);
BENCHMARK(BM_MemoryStoreCheckNew)->Iterations(1000000);
BENCHMARK(BM_MemoryStoreCheckNew)->Iterations(500000)->Threads(2);

// A replay: one lookup, refused.
void BM_MemoryStoreCheckReplay(benchmark::State& state) {
  static auto store = vek::nonce::New(100000, 3600s);
  (void)store->Check(Fresh("inv:replayed"));
  for (auto _ : state) benchmark::DoNotOptimize(store->Check(Fresh("inv:replayed")));
}
BENCHMARK(BM_MemoryStoreCheckReplay);
BENCHMARK(BM_MemoryStoreCheckReplay)->Threads(2);

// The thread's own CPU time, so that the slowest check is not a check that was preempted.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The record at its default size (1,000 a second for an hour and a minute, plus the burst),
// full, while new jtis keep coming at 1,000 a second of the store's clock: room is made by
// sweeping stretches of the table for what has expired. The time per check includes that
// work; "slowest_cpu_ms" is the CPU time of the slowest single check, the longest the
// store's lock is held.
void BM_MemoryStoreFullAtTheGlobalRate(benchmark::State& state) {
  constexpr std::int64_t kCapacity = 3'662'000, kRate = 1000;
  auto store = vek::nonce::New(kCapacity, 3600s);
  std::string jti = "inv:0b7c5f1e-4a2d-4c8e-9f3a-000000000000";
  std::uint64_t serial = 0;
  // Kept as long as any can be (issued at the skew's edge), so the table stays full.
  auto check = [&] {
    SetSerial(jti, serial);
    const std::int64_t now = kNow + static_cast<std::int64_t>(serial / kRate);
    ++serial;
    return store->Check({.jti = jti, .now = now, .issued_at = now + vek::nonce::kIssuedAtSkewSecs});
  };
  for (std::int64_t i = 0; i < kCapacity - 2 * kRate; ++i) (void)check();
  double slowest = 0;
  for (auto _ : state) {
    const double t = ThreadCpuMs();
    auto st = check();
    slowest = std::max(slowest, ThreadCpuMs() - t);
    if (!st) state.SkipWithError(st.error().Text().c_str());
  }
  state.counters["slowest_cpu_ms"] = slowest;
  state.counters["entries"] = static_cast<double>(store->Len());
  state.counters["table_MiB"] =
      static_cast<double>(vek::nonce::Store::BytesAtCapacity(kCapacity)) / (1 << 20);
}
BENCHMARK(BM_MemoryStoreFullAtTheGlobalRate)->Iterations(20000)->Unit(benchmark::kMicrosecond);

class NullWriter : public vek::net::ResponseWriter {
 public:
  vek::net::Headers& Header() override { return h_; }
  void WriteHeader(int) override {}
  vek::Status Write(std::string_view) override { return vek::Ok(); }
  void CloseAfterResponse() override {}

 private:
  vek::net::Headers h_;
};

// A request that passes both buckets: client address, cache look-up, two buckets.
void BM_RateLimiterAllowed(benchmark::State& state) {
  static auto limiter = vek::middleware::NewRateLimiter(1e12, 1e12, false);
  static const auto handler =
      limiter->Middleware([](vek::net::ResponseWriter&, vek::net::Request&) {});
  const int addresses = static_cast<int>(state.range(0));
  std::vector<vek::net::Request> reqs(addresses);
  for (int i = 0; i < addresses; ++i) {
    reqs[i].path = "/verify";
    reqs[i].remote_addr =
        "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":51234";
  }
  NullWriter w;
  std::size_t i = 0;
  for (auto _ : state) {
    handler(w, reqs[i]);
    if (++i == reqs.size()) i = 0;
  }
}
BENCHMARK(BM_RateLimiterAllowed)->Arg(1)->Arg(5000);
BENCHMARK(BM_RateLimiterAllowed)->Arg(1)->Arg(5000)->Threads(2);

void BM_ClientIPTrustedProxy(benchmark::State& state) {
  vek::net::Request r;
  r.remote_addr = "10.0.0.1:5555";
  r.headers.Set("X-Forwarded-For", "203.0.113.9, 198.51.100.2");
  for (auto _ : state) benchmark::DoNotOptimize(vek::middleware::clientIP(r, true));
}
BENCHMARK(BM_ClientIPTrustedProxy);

// The series found by its label value, then incremented.
void BM_MetricsCounterIncLookup(benchmark::State& state) {
  for (auto _ : state) vek::metrics::NonceChecks.WithLabelValues({"accepted"}).Inc();
}
BENCHMARK(BM_MetricsCounterIncLookup);
BENCHMARK(BM_MetricsCounterIncLookup)->Threads(2);

void BM_MetricsCounterIncCached(benchmark::State& state) {
  auto& c = vek::metrics::Verifications.WithLabelValues({"valid"});
  for (auto _ : state) c.Inc();
}
BENCHMARK(BM_MetricsCounterIncCached);

void BM_MetricsHistogramObserve(benchmark::State& state) {
  double v = 0;
  for (auto _ : state) {
    vek::metrics::RequestDuration.WithLabelValues({"/verify"}).Observe(v);
    v = v > 5 ? 0 : v + 0.0137;
  }
}
BENCHMARK(BM_MetricsHistogramObserve);

}  // namespace
