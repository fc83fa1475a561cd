#include "server/app.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "anchor/root_pool.h"
#include "anchor/tier3_store.h"
#include "anchor/tsa_client.h"
#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "flow/protected_routes.h"
#include "health/health.h"
#include "metrics/metrics.h"
#include "middleware/rate_limiter.h"
#include "net/router.h"
#include "net/server.h"
#include "nonce/memory_store.h"
#include "nonce/redis_store.h"
#include "resolver/resolver.h"
#include "revocation/admin_handler.h"
#include "revocation/local_store.h"
#include "revocation/redis_store.h"
#include "revocation/status_cache.h"
#include "server/verify_handler.h"
#include "store/filesystem_store.h"
#include "store/memory_store.h"
#include "verify/chain.h"
#include "verify/decoded_cache.h"
#include "verify/verified_cache.h"

namespace vek::server {
namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownTimeout = 30s;
constexpr auto kSharedRevocationWait = 2s;

// Configured whole seconds as a duration, saturating instead of overflowing.
std::chrono::nanoseconds Seconds(std::int64_t secs) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000000000;
  if (secs > kMax) return std::chrono::nanoseconds::max();
  if (secs < -kMax) return std::chrono::nanoseconds::min();
  return std::chrono::seconds(secs);
}

[[noreturn]] void Fatal(std::string_view msg, std::initializer_list<log::Attr> attrs) {
  log::Error(msg, attrs);
  std::_Exit(1);
}

// SIGINT and SIGTERM, once watched, are turned into a byte on a pipe; further signals are
// absorbed until the watch is stopped.
int g_signal_pipe[2] = {-1, -1};
std::atomic<bool> g_signalled{false};

void OnSignal(int) {
  if (!g_signalled.exchange(true)) {
    char b = 1;
    ssize_t n = ::write(g_signal_pipe[1], &b, 1);
    (void)n;
  }
}

void WatchSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void StopWatchingSignals() {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
}

// How serving ended: reported once by the serve task.
struct ServeReport {
  std::mutex mu;
  std::optional<std::optional<Error>> value;  // outer: reported; inner: the error, if any
};

// Every connection holds a descriptor, and the common default soft limit of 1024 would cap
// the service at about a thousand clients; the hard limit is the process's to take.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);  // on failure the old limit stays in force
  }
}

// Handlers that leave the event loop finish on threads that come and go, and the allocator
// would give each of them an arena of its own that keeps its freed memory: resident memory
// would creep up with every new arena. One arena per core bounds that (an operator's own
// MALLOC_ARENA_MAX still decides).
void boundMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  (void)::mallopt(M_ARENA_MAX, static_cast<int>(cores));
}

log::Level ParseLevel(std::string_view s) {
  if (s == "debug") return log::Level::Debug;
  if (s == "warn") return log::Level::Warn;
  if (s == "error") return log::Level::Error;
  return log::Level::Info;
}

// Where the primary comes from and how many replicas must hold a write, when either is
// more than one fixed server.
void logSharedRedis(const config::Config& cfg) {
  if (cfg.RedisSentinels.empty() && cfg.RedisMinReplicas == 0) return;
  log::Info("redis primary and replicas", {{"sentinels", cfg.RedisSentinels},
                                           {"sentinel_master", cfg.RedisSentinelMaster},
                                           {"min_replicas", cfg.RedisMinReplicas}});
}

// The revocation set shared with the other instances through Redis. Start-up waits a
// moment for the first load; without it the service starts all the same and is not ready
// (and refuses every indexed receipt) until the set has been loaded.
std::shared_ptr<revocation::RedisRevocationStore> openSharedRevocation(
    const config::Config& cfg, std::vector<std::function<void()>>& closers) {
  auto opened =
      revocation::OpenRedisRevocationStore({.URL = cfg.RedisURL,
                                            .Sentinels = cfg.RedisSentinels,
                                            .SentinelMaster = cfg.RedisSentinelMaster,
                                            .MinReplicas = static_cast<int>(cfg.RedisMinReplicas)});
  if (!opened) {
    Fatal("revocation store init failed", {{"backend", "redis"}, {"error", opened.error().Text()}});
  }
  auto store = *opened;
  closers.push_back([store] { (void)store->Close(); });
  if (!cfg.RevocationStorePath.empty()) {
    log::Warn("REVOCATION_STORE_PATH has no effect with REVOCATION_BACKEND=redis");
  }
  if (cfg.NonceStoreBackend != "redis") logSharedRedis(cfg);
  if (store->WaitLoaded(kSharedRevocationWait)) {
    log::Info("local revocation: shared through redis",
              {{"key", store->Key()}, {"revoked_count", store->Size()}});
  } else {
    log::Warn("local revocation: shared set not loaded yet, not ready until it is",
              {{"key", store->Key()}});
  }
  return store;
}

}  // namespace

int Run() {
  // A peer that resets a connection must cost an error, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();
  boundMallocArenas();
  // 1. Bootstrap logger: text on standard error.
  log::SetDefault(std::make_shared<const log::Logger>(log::Format::Text, log::Level::Info,
                                                      log::StderrSink()));
  // 2. Configuration.
  auto loaded = config::Load();
  if (!loaded) Fatal("config load failed", {{"error", loaded.error().Text()}});
  const config::Config cfg = std::move(*loaded);
  // 3. The service logger on standard output.
  log::SetDefault(std::make_shared<const log::Logger>(
      cfg.LogFormat == "json" ? log::Format::Json : log::Format::Text, ParseLevel(cfg.LogLevel),
      log::StdoutSink()));

  std::vector<std::function<void()>> closers;

  // 4a. The DID resolver.
  auto resolver = resolver::NewWithCircuitBreaker(cfg.DidCacheSize, Seconds(cfg.DidCacheTTLSecs),
                                                  cfg.CircuitBreakerThreshold,
                                                  Seconds(cfg.CircuitBreakerCooldownSecs));
  if (!resolver) Fatal("resolver init failed", {{"error", resolver.error().Text()}});

  // 4b. The status-list cache and its warm-up.
  std::shared_ptr<revocation::StatusCache> status_cache;
  if (!cfg.StatusListBaseURL.empty()) {
    status_cache = revocation::StatusCache::New(cfg.StatusListBaseURL,
                                                Seconds(cfg.StatusListCacheTTLSecs));
    if (auto st = status_cache->WarmUp(); !st) {
      log::Warn("status list warm-up failed", {{"error", st.error().Text()}});
    } else {
      log::Info("status list warm-up successful");
    }
  }

  // 4c. The local revocation store.
  std::shared_ptr<revocation::LocalStore> local_revocation;
  std::shared_ptr<revocation::RedisRevocationStore> shared_revocation;
  if (cfg.RevocationBackend == "redis") {
    shared_revocation = openSharedRevocation(cfg, closers);
    local_revocation = shared_revocation;
  } else if (!cfg.RevocationStorePath.empty()) {
    auto opened = revocation::OpenFileBackedRevocationStore(cfg.RevocationStorePath);
    if (!opened) {
      Fatal("revocation store init failed",
            {{"path", cfg.RevocationStorePath}, {"error", opened.error().Text()}});
    }
    auto file_store = *opened;
    closers.push_back([file_store] {
      if (auto st = file_store->Close(); !st) {
        log::Warn("revocation store close failed", {{"error", st.error().Text()}});
      }
    });
    log::Info("local revocation: file-backed", {{"path", cfg.RevocationStorePath}});
    local_revocation = file_store;
  } else {
    local_revocation = revocation::NewLocalRevocationStore();
    log::Info("local revocation: in-memory (set REVOCATION_STORE_PATH to persist)");
  }

  // 4d. The receipt store.
  std::shared_ptr<store::Store> receipt_store;
  if (!cfg.StoreDir.empty()) {
    auto fs = store::NewFilesystemStore(cfg.StoreDir, std::chrono::nanoseconds(0), {},
                                        cfg.StoreMaxBytes);
    if (!fs) Fatal("store init failed", {{"error", fs.error().Text()}});
    std::shared_ptr<store::Store> dir_store = std::move(*fs);
    if (!cfg.TSAURL.empty()) {
      receipt_store = anchor::NewTier3Store(dir_store, anchor::NewTSAClient(cfg.TSAURL));
      log::Info("store initialized", {{"tier", 3}, {"tsa_url", cfg.TSAURL}});
    } else {
      receipt_store = dir_store;
      log::Info("store initialized", {{"tier", 1}});
    }
  } else {
    auto mem = store::NewMemoryStore(0, cfg.StoreMaxBytes);
    if (!mem) Fatal("store init failed", {{"error", mem.error().Text()}});
    receipt_store = std::move(*mem);
    log::Info("store initialized", {{"tier", 0}});
  }

  // 4e. The timestamp trust roots.
  std::unique_ptr<anchor::RootPool> root_pool;
  if (!cfg.TSARootCertPEM.empty()) {
    root_pool = std::make_unique<anchor::RootPool>();
    if (root_pool->AddCertsFromPEM(cfg.TSARootCertPEM) == 0) {
      Fatal("TSA_ROOT_CERT_PEM: no valid certificates found in PEM data", {});
    }
    log::Info("RFC 3161 trust anchored to custom root pool");
  } else {
    log::Info("RFC 3161 trust uses system roots");
  }

  // 4f. The chain verifier's collaborators.
  verify::Deps deps;
  deps.Resolver = resolver->get();
  deps.Revocation = status_cache.get();
  deps.LocalRevocation = local_revocation.get();
  deps.Store = receipt_store.get();
  deps.ServerIdentity = cfg.ServerIdentity;
  deps.IncludeTimestamps = false;
  deps.TSARootPool = root_pool.get();
  // Delegation receipts seen once skip decoding and the curve arithmetic when they come again.
  verify::VerifiedCache verified_receipts(verify::kDefaultVerifiedCacheEntries);
  verify::DecodedReceiptCache decoded_receipts(verify::kDefaultDecodedReceiptEntries);
  deps.Verified = &verified_receipts;
  deps.Decoded = &decoded_receipts;

  // 4g. The nonce store.
  std::unique_ptr<nonce::Checker> nonce_store;
  if (cfg.NonceStoreBackend == "redis") {
    nonce::RedisConfig rc;
    rc.URL = cfg.RedisURL;
    rc.TTL = Seconds(cfg.NonceStoreTTLSecs);
    rc.Sentinels = cfg.RedisSentinels;
    rc.SentinelMaster = cfg.RedisSentinelMaster;
    rc.MinReplicas = static_cast<int>(cfg.RedisMinReplicas);
    auto redis = nonce::NewRedisStore(Context::Background(), rc);
    if (!redis) {
      Fatal("nonce store init failed", {{"backend", "redis"}, {"error", redis.error().Text()}});
    }
    nonce::RedisStore* raw = redis->get();
    closers.push_back([raw] {
      if (auto st = raw->Close(); !st) {
        log::Warn("nonce store close failed", {{"error", st.error().Text()}});
      }
    });
    log::Info("nonce replay protection enabled",
              {{"backend", "redis"}, {"ttl_secs", cfg.NonceStoreTTLSecs}});
    logSharedRedis(cfg);
    nonce_store = std::move(*redis);
  } else {
    nonce_store = nonce::New(cfg.NonceStoreMaxEntries, Seconds(cfg.NonceStoreTTLSecs));
    log::Info("nonce replay protection enabled",
              {{"backend", "memory"},
               {"max_entries", cfg.NonceStoreMaxEntries},
               {"ttl_secs", cfg.NonceStoreTTLSecs}});
  }

  // 4h. The rate limiter.
  auto limiter = middleware::NewRateLimiter(cfg.RateLimitPerIP, cfg.RateLimitGlobal,
                                            cfg.TrustProxy);
  log::Info("rate limiting enabled", {{"per_ip_rps", cfg.RateLimitPerIP},
                                      {"global_rps", cfg.RateLimitGlobal},
                                      {"trust_proxy", cfg.TrustProxy}});

  // 5. Routes, in order, then the rate limiter around the whole router.
  net::Router mux;
  std::vector<health::Condition> ready_when;
  if (status_cache) {
    ready_when.push_back({std::string(health::kStatusListNotFetched),
                          [status_cache] { return status_cache->Ready(); }});
  }
  if (shared_revocation) {
    ready_when.push_back({std::string(health::kRevocationSetNotLoaded),
                          [shared_revocation] { return shared_revocation->Loaded(); }});
  }
  net::Handler probes = health::Handler(std::move(ready_when));
  mux.Handle("/healthz", probes);
  mux.Handle("/readyz", probes);
  mux.Handle("/verify", verifyHandler(cfg.MaxBodyBytes, deps, nonce_store.get()));
  mux.Handle("/admin/revoke", revocation::AdminRevokeHandler(local_revocation, cfg.AdminToken));
  mux.Handle("/mcp/", flow::MCPMiddleware(deps, nonce_store.get(), verifierStub));
  mux.Handle("/a2a/", flow::A2AMiddleware(deps, nonce_store.get(), verifierStub));
  net::Handler root = limiter->Middleware(mux.AsHandler());

  // 6. The main server and its serve task.
  net::ServerOptions opts;
  opts.read_header_timeout = 5s;
  opts.read_timeout = 10s;
  opts.write_timeout = 30s;
  opts.idle_timeout = 120s;
  opts.max_connections = cfg.MaxConnections > 0 ? static_cast<std::size_t>(cfg.MaxConnections)
                                                : net::DefaultMaxConnections(opts.max_workers);
  opts.on_connection_refused = [] { metrics::ConnectionsRefused.WithLabelValues({}).Inc(); };
  // The probes are answered on the event loop: they stay fast whatever the handlers do.
  opts.loop_paths = {"/healthz", "/readyz"};
  net::Server srv(root, opts);

  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) Fatal("signal pipe failed", {});
  ServeReport report;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) Fatal("signal pipe failed", {});
  std::thread serve_task([&] {
    Status st = srv.ListenAndServe(cfg.ListenAddr);
    {
      std::lock_guard lock(report.mu);
      if (!st && !st.error().Is(net::ErrServerClosed)) {
        report.value.emplace(st.error());
      } else {
        report.value.emplace(std::nullopt);
      }
    }
    char b = 1;
    ssize_t n = ::write(wake[1], &b, 1);
    (void)n;
  });
  // 7.
  log::Info("vek-verify listening", {{"addr", cfg.ListenAddr}});

  // 8. The metrics listener.
  auto metrics_srv = metrics::StartServer(cfg.MetricsAddr);
  if (!metrics_srv) {
    Fatal("metrics server failed to start",
          {{"addr", cfg.MetricsAddr}, {"error", metrics_srv.error().Text()}});
  }
  if (*metrics_srv) {
    log::Info("metrics server listening", {{"addr", (*metrics_srv)->Addr()}});
  } else {
    log::Warn(
        "metrics endpoint disabled — set METRICS_ADDR to enable (e.g. METRICS_ADDR=127.0.0.1:9090)");
  }

  // 9. Watch for SIGINT and SIGTERM.
  WatchSignals();

  // Wait for a signal or the end of serving, whichever comes first.
  auto take_report = [&]() -> std::optional<std::optional<Error>> {
    std::lock_guard lock(report.mu);
    return report.value;
  };
  for (;;) {
    pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {wake[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0) {
      auto r = take_report();
      if (r && *r) Fatal("server exited unexpectedly", {{"error", (*r)->Text()}});
      // Serving ended quietly: return without further records.
      serve_task.join();
      StopWatchingSignals();
      for (auto it = closers.rbegin(); it != closers.rend(); ++it) (*it)();
      return 0;
    }
    if (fds[0].revents != 0) break;
  }

  // Shutdown sequence.
  log::Info("shutdown signal received, draining in-flight requests", {{"timeout", kShutdownTimeout}});
  auto [shutdown_ctx, release] = Context::WithTimeout(Context::Background(), kShutdownTimeout);
  if (auto st = srv.Shutdown(shutdown_ctx); !st) {
    Fatal("graceful shutdown failed", {{"error", st.error().Text()}});
  }
  if (*metrics_srv) {
    if (auto st = (*metrics_srv)->Shutdown(shutdown_ctx); !st) {
      log::Error("metrics server shutdown failed", {{"error", st.error().Text()}});
    }
  }
  serve_task.join();
  if (auto r = take_report(); r && *r) {
    Fatal("post-shutdown server error", {{"error", (*r)->Text()}});
  }
  log::Info("vek-verify shut down cleanly");
  release();
  StopWatchingSignals();
  for (auto it = closers.rbegin(); it != closers.rend(); ++it) (*it)();
  return 0;
}

}  // namespace vek::server
