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
#include "base/mutex.h"
#include "config/config.h"
#include "flow/decision.h"
#include "flow/forward_auth.h"
#include "flow/protected_routes.h"
#include "health/health.h"
#include "metrics/metrics.h"
#include "middleware/rate_limiter.h"
#include "net/router.h"
#include "net/server.h"
#include "nonce/memory_store.h"
#include "nonce/redis_store.h"
#include "redis/address.h"
#include "redis/sentinel.h"
#include "resolver/resolver.h"
#include "revocation/admin_handler.h"
#include "revocation/local_store.h"
#include "revocation/redis_store.h"
#include "revocation/status_cache.h"
#include "server/startup.h"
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
constexpr auto kReplicaQuestionTimeout = 2s;

// The client's address as the rate limiter takes it (with TRUST_PROXY, from
// X-Forwarded-For), for the records that name it.
std::function<std::string_view(const net::Request&)> clientAddress(const config::Config& cfg) {
  return [trust = cfg.TrustProxy](const net::Request& r) { return middleware::clientIP(r, trust); };
}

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
  Mutex mu;
  // Outer: reported; inner: the error, if any.
  std::optional<std::optional<Error>> value GUARDED_BY(mu);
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

// The local revocation store, and the shared one when the set lives in Redis: the probes
// and the verifier see the same object through both.
struct RevocationStores {
  std::shared_ptr<revocation::LocalStore> local;
  std::shared_ptr<revocation::RedisRevocationStore> shared;  // null unless shared through Redis
};

// Close calls for the stores that hold connections or files, run newest first once serving
// has ended, while everything that could still use the stores is alive.
using Closers = std::vector<std::function<void()>>;

std::shared_ptr<resolver::Resolver> buildResolver(const config::Config& cfg) {
  auto resolver = resolver::NewWithCircuitBreaker(
      cfg.DidCacheSize, Seconds(cfg.DidCacheTTLSecs), cfg.CircuitBreakerThreshold,
      Seconds(cfg.CircuitBreakerCooldownSecs),
      {.private_ranges = cfg.DidWebPrivateRanges, .ca_file = cfg.DidWebCAFile});
  if (!resolver) Fatal("resolver init failed", {{"error", resolver.error().Text()}});
  if (!cfg.DidWebPrivateRanges.empty() || !cfg.DidWebCAFile.empty()) {
    log::Info("did:web private network settings",
              {{"private_ranges", cfg.DidWebPrivateRanges}, {"ca_file", cfg.DidWebCAFile}});
  }
  return std::move(*resolver);
}

// The status-list cache, warmed up before the first request; null when no list is configured.
std::shared_ptr<revocation::StatusCache> buildStatusCache(const config::Config& cfg) {
  if (cfg.StatusListBaseURL.empty()) return nullptr;
  auto cache =
      revocation::StatusCache::New(cfg.StatusListBaseURL, Seconds(cfg.StatusListCacheTTLSecs));
  if (auto st = cache->WarmUp(); !st) {
    log::Warn("status list warm-up failed", {{"error", st.error().Text()}});
  } else {
    log::Info("status list warm-up successful");
  }
  return cache;
}

// The revocation set shared with the other instances through Redis. Start-up waits a
// moment for the first load; without it the service starts all the same and is not ready
// (and refuses every indexed receipt) until the set has been loaded.
std::shared_ptr<revocation::RedisRevocationStore> openSharedRevocation(const config::Config& cfg,
                                                                       Closers& closers) {
  auto opened =
      revocation::OpenRedisRevocationStore({.URL = cfg.RedisURL,
                                            .Sentinels = cfg.RedisSentinels,
                                            .SentinelMaster = cfg.RedisSentinelMaster,
                                            .MinReplicas = static_cast<int>(cfg.RedisMinReplicas),
                                            .SentinelUsername = cfg.RedisSentinelUsername,
                                            .SentinelPassword = cfg.RedisSentinelPassword});
  if (!opened) {
    Fatal("revocation store init failed", {{"backend", "redis"}, {"error", opened.error().Text()}});
  }
  auto store = *opened;
  closers.push_back([store] { (void)store->Close(); });  // never fails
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

std::shared_ptr<revocation::LocalStore> openFileRevocation(const config::Config& cfg,
                                                           Closers& closers) {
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
  return file_store;
}

RevocationStores buildRevocation(const config::Config& cfg, Closers& closers) {
  if (cfg.RevocationBackend == "redis") {
    auto shared = openSharedRevocation(cfg, closers);
    return {.local = shared, .shared = shared};
  }
  if (!cfg.RevocationStorePath.empty())
    return {.local = openFileRevocation(cfg, closers), .shared = nullptr};
  log::Info("local revocation: in-memory (set REVOCATION_STORE_PATH to persist)");
  return {.local = revocation::NewLocalRevocationStore(), .shared = nullptr};
}

// The receipt store: a directory (timestamped when a timestamp authority is configured) or
// memory.
std::shared_ptr<store::Store> buildReceiptStore(const config::Config& cfg) {
  if (cfg.StoreDir.empty()) {
    auto mem = store::NewMemoryStore(0, cfg.StoreMaxBytes);
    if (!mem) Fatal("store init failed", {{"error", mem.error().Text()}});
    log::Info("store initialized", {{"tier", 0}});
    return std::move(*mem);
  }
  auto fs =
      store::NewFilesystemStore(cfg.StoreDir, std::chrono::nanoseconds(0), {}, cfg.StoreMaxBytes);
  if (!fs) Fatal("store init failed", {{"error", fs.error().Text()}});
  std::shared_ptr<store::Store> dir_store = std::move(*fs);
  if (cfg.TSAURL.empty()) {
    log::Info("store initialized", {{"tier", 1}});
    return dir_store;
  }
  auto tier3 = anchor::NewTier3Store(dir_store, anchor::NewTSAClient(cfg.TSAURL));
  log::Info("store initialized", {{"tier", 3}, {"tsa_url", cfg.TSAURL}});
  return tier3;
}

// The timestamp trust roots; null means the system's trust store.
std::unique_ptr<anchor::RootPool> buildRootPool(const config::Config& cfg) {
  if (cfg.TSARootCertPEM.empty()) {
    log::Info("RFC 3161 trust uses system roots");
    return nullptr;
  }
  auto pool = std::make_unique<anchor::RootPool>();
  if (pool->AddCertsFromPEM(cfg.TSARootCertPEM) == 0) {
    Fatal("TSA_ROOT_CERT_PEM: no valid certificates found in PEM data", {});
  }
  log::Info("RFC 3161 trust anchored to custom root pool");
  return pool;
}

// The replay record's cap: NONCE_STORE_MAX_TTL_SECS, or the window when unset; never below
// the window, never above what a store takes.
std::int64_t nonceCap(const config::Config& cfg) {
  const std::int64_t window = cfg.NonceStoreTTLSecs;
  std::int64_t cap = cfg.NonceStoreMaxTTLSecs;
  if (cap <= 0) return window;
  if (cap < window) {
    log::Warn("NONCE_STORE_MAX_TTL_SECS is below NONCE_STORE_TTL_SECS: the window is the cap",
              {{"max_ttl_secs", cap}, {"ttl_secs", window}});
    cap = window;
  }
  return std::min(cap, std::max(window, nonce::kMaxCapSecs));
}

// What the memory record falls back to when the global rate bounds nothing.
constexpr std::int64_t kFallbackNonceEntries = 100000;
// Beyond this the global rate is taken to bound nothing (some 40 GiB of record).
constexpr std::int64_t kMaxDerivedNonceEntries = std::int64_t{1} << 31;

// The memory record's capacity. Unset, it is what the global rate limit lets through in
// the longest retention, so that no client can fill it; set, it is taken as it is, with a
// warning and the arithmetic when clients could fill it.
std::int64_t nonceCapacity(const config::Config& cfg, const nonce::Retention& retention) {
  const double rate = cfg.RateLimitGlobal;
  const std::int64_t burst = middleware::BucketCapacity(rate, 2);
  const std::int64_t longest = retention.Longest();
  const auto need = nonce::UnfillableCapacity(rate, burst, longest, kMaxDerivedNonceEntries);
  const std::int64_t capacity =
      cfg.NonceStoreMaxEntriesSet ? cfg.NonceStoreMaxEntries : need.value_or(kFallbackNonceEntries);
  if (need && capacity >= *need) return capacity;
  if (!need) {
    log::Warn("nonce record capacity is not bounded by RATE_LIMIT_GLOBAL: clients may fill it",
              {{"max_entries", capacity},
               {"global_rps", rate},
               {"longest_retention_secs", longest},
               {"max_derived_entries", kMaxDerivedNonceEntries}});
  } else {
    // entries_needed = ceil(global_rps x longest_retention_secs) + global_burst.
    log::Warn(
        "nonce record can be filled: NONCE_STORE_MAX_ENTRIES is below entries_needed, "
        "so clients may fill it and new invocations are refused until entries expire",
        {{"max_entries", capacity},
         {"global_rps", rate},
         {"longest_retention_secs", longest},
         {"global_burst", burst},
         {"entries_needed", *need}});
  }
  return capacity;
}

std::unique_ptr<nonce::Checker> buildNonceStore(const config::Config& cfg, Closers& closers) {
  const std::int64_t cap = nonceCap(cfg);
  if (cfg.NonceStoreBackend != "redis") {
    if (cfg.NonceStoreTTLSecs <= 0) {
      log::Warn(
          "NONCE_STORE_TTL_SECS is below one second: no invocation is remembered, "
          "replays are accepted",
          {{"ttl_secs", cfg.NonceStoreTTLSecs}});
    }
    const std::int64_t capacity = nonceCapacity(cfg, {.window = cfg.NonceStoreTTLSecs, .cap = cap});
    auto memory = nonce::New(capacity, Seconds(cfg.NonceStoreTTLSecs), Seconds(cap));
    log::Info("nonce replay protection enabled",
              {{"backend", "memory"},
               {"max_entries", capacity},
               {"ttl_secs", cfg.NonceStoreTTLSecs},
               {"max_ttl_secs", cap},
               {"bytes_at_capacity", nonce::Store::BytesAtCapacity(capacity)}});
    return memory;
  }
  nonce::RedisConfig rc;
  rc.URL = cfg.RedisURL;
  rc.TTL = Seconds(cfg.NonceStoreTTLSecs);
  rc.MaxTTL = Seconds(cap);
  rc.Sentinels = cfg.RedisSentinels;
  rc.SentinelMaster = cfg.RedisSentinelMaster;
  rc.MinReplicas = static_cast<int>(cfg.RedisMinReplicas);
  rc.SentinelUsername = cfg.RedisSentinelUsername;
  rc.SentinelPassword = cfg.RedisSentinelPassword;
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
            {{"backend", "redis"}, {"ttl_secs", cfg.NonceStoreTTLSecs}, {"max_ttl_secs", cap}});
  logSharedRedis(cfg);
  return std::move(*redis);
}

std::unique_ptr<middleware::RateLimiter> buildRateLimiter(const config::Config& cfg) {
  auto limiter =
      middleware::NewRateLimiter(cfg.RateLimitPerIP, cfg.RateLimitGlobal, cfg.TrustProxy);
  log::Info("rate limiting enabled", {{"per_ip_rps", cfg.RateLimitPerIP},
                                      {"global_rps", cfg.RateLimitGlobal},
                                      {"trust_proxy", cfg.TrustProxy}});
  return limiter;
}

net::ServerOptions serverOptions(const config::Config& cfg) {
  net::ServerOptions opts;
  opts.read_header_timeout = 5s;
  opts.read_timeout = 10s;
  opts.write_timeout = 30s;
  opts.idle_timeout = 120s;
  // The metrics listener's connections come out of the same descriptors.
  opts.max_connections = cfg.MaxConnections > 0 ? static_cast<std::size_t>(cfg.MaxConnections)
                                                : net::DefaultMaxConnections(
                                                      opts.max_workers, metrics::kMaxConnections);
  // A few of them stay for the probes, so that a full server still tells its load balancer.
  opts.probe_slots = std::min<std::size_t>(8, opts.max_connections / 8);
  auto positive_or = [](std::int64_t v, std::int64_t def) {
    return static_cast<std::size_t>(v > 0 ? v : def);
  };
  opts.max_connections_per_address =
      positive_or(cfg.MaxConnectionsPerIP, config::kDefaultMaxConnectionsPerIP);
  opts.on_connection_refused = [] { metrics::ConnectionsRefused.WithLabelValues({}).Inc(); };
  // Requests in flight are counted per client as the rate limiter knows it.
  opts.max_in_flight_per_client =
      positive_or(cfg.MaxInflightPerIP, config::kDefaultMaxInflightPerIP);
  opts.client_key = [trust = cfg.TrustProxy](const net::Request& r) {
    return std::string(middleware::clientIP(r, trust));
  };
  // The largest body a route reads: /verify's, or /admin/revoke's 1,024 bytes. Every body
  // is in memory when its handler starts, so a client that sends one slowly holds no
  // handler thread.
  opts.max_body_bytes = static_cast<std::size_t>(std::max<std::int64_t>(cfg.MaxBodyBytes, 1024));
  opts.max_body_buffer_bytes = std::max<std::size_t>(256 << 20, 16 * opts.max_body_bytes);
  // The probes are answered on the event loop: they stay fast whatever the handlers do.
  opts.loop_paths = {"/healthz", "/readyz"};
  return opts;
}

// A pipe whose ends are closed with it.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) Fatal("signal pipe failed", {});
  }
  ~Pipe() {
    for (int fd : fds) ::close(fd);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

// The running service: every collaborator, built once in the order of the members below
// (each build step logs what it set up, or ends the process when it cannot), and torn down
// in reverse. A collaborator is declared after everything it keeps a pointer to, so that it
// is destroyed first.
class Service {
 public:
  explicit Service(config::Config cfg)
      : cfg_(std::move(cfg)),
        resolver_(buildResolver(cfg_)),
        status_cache_(buildStatusCache(cfg_)),
        revocation_(buildRevocation(cfg_, closers_)),
        receipt_store_(buildReceiptStore(cfg_)),
        root_pool_(buildRootPool(cfg_)),
        deps_(verifierDeps()),
        nonce_store_(buildNonceStore(cfg_, closers_)),
        limiter_(buildRateLimiter(cfg_)),
        router_(routes()),
        server_(limiter_->Middleware(router_.AsHandler()), serverOptions(cfg_)) {}

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Serves until a signal asks for a graceful shutdown or serving ends on its own; returns
  // the exit status (fatal events end the process from here).
  int Serve();

 private:
  verify::Deps verifierDeps() {
    verify::Deps deps;
    deps.Resolver = resolver_.get();
    deps.Revocation = status_cache_.get();
    deps.LocalRevocation = revocation_.local.get();
    deps.Store = receipt_store_.get();
    deps.ServerIdentity = cfg_.ServerIdentity;
    deps.IncludeTimestamps = false;
    deps.TSARootPool = root_pool_.get();
    deps.Verified = &verified_receipts_;
    deps.Decoded = &decoded_receipts_;
    return deps;
  }

  // The routes in the order they are matched.
  net::Router routes() {
    net::Router mux;
    std::vector<health::Condition> ready_when;
    if (status_cache_) {
      ready_when.push_back({std::string(health::kStatusListNotFetched),
                            [cache = status_cache_] { return cache->Ready(); }});
    }
    if (revocation_.shared) {
      ready_when.push_back({std::string(health::kRevocationSetNotLoaded),
                            [shared = revocation_.shared] { return shared->Loaded(); }});
    }
    if (const nonce::BackendHealth* h = nonce_store_->Health()) {
      ready_when.push_back(
          {std::string(health::kReplayRecordUnavailable), [h] { return h->Ready(); }});
    }
    net::Handler probes = health::Handler(std::move(ready_when));
    mux.Handle("/healthz", probes);
    mux.Handle("/readyz", probes);
    mux.Handle("/verify", verifyHandler(cfg_.MaxBodyBytes, deps_, nonce_store_.get()));
    mux.Handle("/admin/revoke",
               revocation::AdminRevokeHandler(revocation_.local, cfg_.AdminToken,
                                              {.client_address = clientAddress(cfg_)}));
    mux.Handle("/mcp/", flow::MCPMiddleware(deps_, nonce_store_.get(), verifierStub));
    mux.Handle("/a2a/", flow::A2AMiddleware(deps_, nonce_store_.get(), verifierStub));
    if (!cfg_.ForwardAuthPath.empty()) {
      net::Handler forward_auth =
          flow::ForwardAuthHandler(deps_, nonce_store_.get(),
                                   {.path = cfg_.ForwardAuthPath,
                                    .bind_cmd_to_path = cfg_.ForwardAuthBindCmd,
                                    .max_body_bytes = cfg_.MaxBodyBytes});
      mux.Handle(cfg_.ForwardAuthPath, forward_auth);
      mux.Handle(cfg_.ForwardAuthPath + "/", forward_auth);
      log::Info("forward-auth route enabled",
                {{"path", cfg_.ForwardAuthPath}, {"bind_cmd", cfg_.ForwardAuthBindCmd}});
    }
    return mux;
  }

  void startServing();
  void startMetrics();
  // Waits for a signal (true) or the end of serving (false), whichever comes first.
  bool waitForSignal();
  std::optional<std::optional<Error>> takeReport();
  int shutDown();
  void closeStores();

  const config::Config cfg_;
  // Filled by the store build steps below, so declared before them. The closers run before
  // any member is destroyed, which lets the nonce store's closer hold a plain pointer.
  Closers closers_;
  std::shared_ptr<resolver::Resolver> resolver_;
  std::shared_ptr<revocation::StatusCache> status_cache_;
  RevocationStores revocation_;
  std::shared_ptr<store::Store> receipt_store_;
  std::unique_ptr<anchor::RootPool> root_pool_;
  // Delegation receipts seen once skip decoding and the curve arithmetic when they come again.
  verify::VerifiedCache verified_receipts_{verify::kDefaultVerifiedCacheEntries};
  verify::DecodedReceiptCache decoded_receipts_{verify::kDefaultDecodedReceiptEntries};
  // Points into every member above; the handlers hold copies of it.
  verify::Deps deps_;
  std::unique_ptr<nonce::Checker> nonce_store_;
  // The rate limiter's middleware and the router's handler call back into these objects, and
  // the server runs those handlers until it is destroyed: both must outlive it.
  std::unique_ptr<middleware::RateLimiter> limiter_;
  net::Router router_;
  net::Server server_;

  // How serving ended, and the pipe on which the serve task says that it did.
  ServeReport report_;
  Pipe serve_ended_;
  std::thread serve_task_;                           // joined on every path that returns
  std::unique_ptr<metrics::Server> metrics_server_;  // null when the endpoint is disabled
};

void Service::startServing() {
  serve_task_ = std::thread([this] {
    Status st = server_.ListenAndServe(cfg_.ListenAddr);
    {
      MutexLock lock(report_.mu);
      if (!st && !st.error().Is(net::ErrServerClosed)) {
        report_.value.emplace(st.error());
      } else {
        report_.value.emplace(std::nullopt);
      }
    }
    char b = 1;
    ssize_t n = ::write(serve_ended_.fds[1], &b, 1);
    (void)n;  // the pipe is empty and ours: one byte always fits
  });
  log::Info("vek-verify listening", {{"addr", cfg_.ListenAddr}});
}

void Service::startMetrics() {
  auto started = metrics::StartServer(cfg_.MetricsAddr);
  if (!started) {
    Fatal("metrics server failed to start",
          {{"addr", cfg_.MetricsAddr}, {"error", started.error().Text()}});
  }
  metrics_server_ = std::move(*started);
  if (metrics_server_) {
    log::Info("metrics server listening", {{"addr", metrics_server_->Addr()}});
  } else {
    log::Warn(
        "metrics endpoint disabled — set METRICS_ADDR to enable (e.g. "
        "METRICS_ADDR=127.0.0.1:9090)");
  }
}

std::optional<std::optional<Error>> Service::takeReport() {
  MutexLock lock(report_.mu);
  return report_.value;
}

bool Service::waitForSignal() {
  for (;;) {
    pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {serve_ended_.fds[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

void Service::closeStores() {
  for (auto it = closers_.rbegin(); it != closers_.rend(); ++it) (*it)();
}

int Service::shutDown() {
  log::Info("shutdown signal received, draining in-flight requests",
            {{"timeout", kShutdownTimeout}});
  auto [shutdown_ctx, release] = Context::WithTimeout(Context::Background(), kShutdownTimeout);
  if (auto st = server_.Shutdown(shutdown_ctx); !st) {
    Fatal("graceful shutdown failed", {{"error", st.error().Text()}});
  }
  if (metrics_server_) {
    if (auto st = metrics_server_->Shutdown(shutdown_ctx); !st) {
      log::Error("metrics server shutdown failed", {{"error", st.error().Text()}});
    }
  }
  serve_task_.join();
  if (auto r = takeReport(); r && *r) {
    Fatal("post-shutdown server error", {{"error", (*r)->Text()}});
  }
  log::Info("vek-verify shut down cleanly");
  release();
  StopWatchingSignals();
  closeStores();
  return 0;
}

int Service::Serve() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) Fatal("signal pipe failed", {});
  startServing();
  startMetrics();
  WatchSignals();
  if (waitForSignal()) return shutDown();
  auto r = takeReport();
  if (r && *r) Fatal("server exited unexpectedly", {{"error", (*r)->Text()}});
  // Serving ended quietly: return without further records.
  serve_task_.join();
  StopWatchingSignals();
  closeStores();
  return 0;
}

// Process-wide settings that hold before anything else runs, and the bootstrap logger (text
// on standard error) that reports a configuration that cannot be loaded.
void prepareProcess() {
  // A peer that resets a connection must cost an error, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();
  boundMallocArenas();
  log::SetDefault(
      std::make_shared<const log::Logger>(log::Format::Text, log::Level::Info, log::StderrSink()));
}

// With REDIS_MIN_REPLICAS at least the replicas there are, one replica lost (or promoted in a
// failover) leaves too few to acknowledge a write, and every new invocation is refused until
// it is back: said at start, with what the sentinels report.
void warnFewReplicas(const config::Config& cfg) {
  const bool uses_redis = cfg.NonceStoreBackend == "redis" || cfg.RevocationBackend == "redis";
  if (!uses_redis || cfg.RedisMinReplicas <= 0 || cfg.RedisSentinels.empty()) return;
  auto sentinels = redis::ParseAddrList(cfg.RedisSentinels);  // checked by Load
  if (!sentinels) return;
  auto replicas = redis::ReportedReplicas(
      *sentinels, {cfg.RedisSentinelMaster, cfg.RedisSentinelUsername, cfg.RedisSentinelPassword},
      std::chrono::steady_clock::now() + kReplicaQuestionTimeout);
  if (!replicas) {
    log::Warn("sentinels not asked for the replicas", {{"error", replicas.error().Text()}});
    return;
  }
  if (cfg.RedisMinReplicas < *replicas) return;
  log::Warn(
      "REDIS_MIN_REPLICAS is not below the replicas the sentinels report: with one of them "
      "lost or promoted, every new invocation is refused",
      {{"min_replicas", cfg.RedisMinReplicas}, {"replicas", *replicas}});
}

// Variables that look like settings but are none: a misspelt name leaves its setting at the
// default, so each is named with the setting it most resembles (never with its value).
void warnUnknownSettings(const std::vector<UnknownSetting>& unknown) {
  for (const auto& u : unknown) {
    log::Warn("unknown setting ignored", {{"name", u.name}, {"closest", u.closest}});
  }
}

// The configuration, or the end of the process with the first bad value (after the warnings
// about unknown settings, which may well be its cause, on the same bootstrap logger).
config::Config loadConfig(const std::vector<UnknownSetting>& unknown) {
  auto loaded = config::Load();
  if (!loaded) {
    warnUnknownSettings(unknown);
    Fatal("config load failed", {{"error", loaded.error().Text()}});
  }
  return std::move(*loaded);
}

// What can be told wrong before anything is built: a listen address that no listener could
// take ends the process here, before "listening" could be logged for it.
void checkStartup(const config::Config& cfg, const std::vector<UnknownSetting>& unknown) {
  warnUnknownSettings(unknown);
  if (auto st = CheckListenAddr(cfg.ListenAddr); !st) {
    Fatal("listen address invalid", {{"addr", cfg.ListenAddr}, {"error", st.error().Text()}});
  }
  warnFewReplicas(cfg);
}

// The decision records, on or off, with the client's address as the rate limiter takes it.
void configureDecisions(const config::Config& cfg) {
  flow::ConfigureDecisions({.log = cfg.LogDecisions, .client_address = clientAddress(cfg)});
  if (cfg.LogDecisions) log::Info("decision records enabled");
}

// The service logger, on standard output, as configured.
void installServiceLogger(const config::Config& cfg) {
  log::SetDefault(std::make_shared<const log::Logger>(
      cfg.LogFormat == "json" ? log::Format::Json : log::Format::Text, ParseLevel(cfg.LogLevel),
      log::StdoutSink()));
}

}  // namespace

int Run() {
  prepareProcess();
  const auto unknown = UnknownSettings(EnvironmentNames());
  config::Config cfg = loadConfig(unknown);
  installServiceLogger(cfg);
  checkStartup(cfg, unknown);
  configureDecisions(cfg);
  Service service(std::move(cfg));
  return service.Serve();
}

}  // namespace vek::server
