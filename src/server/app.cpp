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
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "config/config.h"
#include "engine/engine.h"
#include "flow/decision.h"
#include "flow/forward_auth.h"
#include "flow/protected_routes.h"
#include "health/health.h"
#include "metrics/metrics.h"
#include "middleware/rate_limiter.h"
#include "net/router.h"
#include "net/server.h"
#include "nonce/health.h"
#include "nonce/nonce.h"
#include "redis/address.h"
#include "redis/sentinel.h"
#include "revocation/admin_handler.h"
#include "revocation/redis_store.h"
#include "revocation/status_cache.h"
#include "server/startup.h"
#include "server/verify_handler.h"
#include "verify/chain.h"

namespace vek::server {
namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownTimeout = 30s;
constexpr auto kReplicaQuestionTimeout = 2s;

// The client's address as the rate limiter takes it (with TRUST_PROXY, from
// X-Forwarded-For), for the records that name it.
std::function<std::string_view(const net::Request&)> clientAddress(const config::Config& cfg) {
  return [trust = cfg.TrustProxy](const net::Request& r) { return middleware::clientIP(r, trust); };
}

[[noreturn]] void Fatal(std::string_view msg, std::initializer_list<log::Attr> attrs) {
  log::Error(msg, attrs);
  std::_Exit(1);
}

// The engine's start-up failures carry at most two attributes (a setting and the error).
[[noreturn]] void Fatal(const engine::StartupFailure& failure) {
  const auto& a = failure.attrs;
  switch (a.size()) {
    case 0:
      Fatal(failure.message, {});
    case 1:
      Fatal(failure.message, {{a[0].first, a[0].second}});
    default:
      Fatal(failure.message, {{a[0].first, a[0].second}, {a[1].first, a[1].second}});
  }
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

// The engine, or the end of the process with its start-up failure.
std::unique_ptr<engine::Engine> openEngine(config::Config cfg) {
  auto opened = engine::Engine::New(std::move(cfg));
  if (!opened) Fatal(opened.error());
  return std::move(*opened);
}

// The running service: the engine (every collaborator the verifying routes share), then the
// rate limiter, the routes and the server, built in the order of the members below (each
// build step logs what it set up, or ends the process when it cannot), and torn down in
// reverse. A member is declared after everything it keeps a pointer to, so that it is
// destroyed first.
class Service {
 public:
  explicit Service(config::Config cfg)
      : engine_(openEngine(std::move(cfg))),
        cfg_(engine_->Config()),
        limiter_(buildRateLimiter(cfg_)),
        router_(routes()),
        server_(limiter_->Middleware(router_.AsHandler()), serverOptions(cfg_)) {}

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Serves until a signal asks for a graceful shutdown or serving ends on its own; returns
  // the exit status (fatal events end the process from here).
  int Serve();

 private:
  // The routes in the order they are matched.
  net::Router routes() {
    net::Router mux;
    std::vector<health::Condition> ready_when;
    if (const auto& cache = engine_->StatusCache()) {
      ready_when.push_back(
          {std::string(health::kStatusListNotFetched), [cache] { return cache->Ready(); }});
    }
    if (const auto& shared = engine_->SharedRevocation()) {
      ready_when.push_back(
          {std::string(health::kRevocationSetNotLoaded), [shared] { return shared->Loaded(); }});
    }
    if (const nonce::BackendHealth* h = engine_->NonceStore()->Health()) {
      ready_when.push_back(
          {std::string(health::kReplayRecordUnavailable), [h] { return h->Ready(); }});
    }
    net::Handler probes = health::Handler(std::move(ready_when));
    const verify::Deps& deps = engine_->Deps();
    nonce::Checker* nonce_store = engine_->NonceStore();
    mux.Handle("/healthz", probes);
    mux.Handle("/readyz", probes);
    mux.Handle("/verify", verifyHandler(*engine_));
    mux.Handle("/admin/revoke",
               revocation::AdminRevokeHandler(engine_->LocalRevocation(), cfg_.AdminToken,
                                              {.client_address = clientAddress(cfg_)}));
    mux.Handle("/mcp/", flow::MCPMiddleware(deps, nonce_store, verifierStub));
    mux.Handle("/a2a/", flow::A2AMiddleware(deps, nonce_store, verifierStub));
    if (!cfg_.ForwardAuthPath.empty()) {
      net::Handler forward_auth =
          flow::ForwardAuthHandler(deps, nonce_store,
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

  // Owns every collaborator the routes share; the handlers hold pointers into it.
  std::unique_ptr<engine::Engine> engine_;
  const config::Config& cfg_;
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

void Service::closeStores() { engine_->Close(); }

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
  log::SetDefault(engine::NewLogger(cfg, log::StdoutSink()));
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
