// The engine's collaborators, built in order; each step logs what it set up or returns the
// failure that ends start-up.
#include "engine/engine.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "anchor/root_pool.h"
#include "anchor/tier3_store.h"
#include "anchor/tsa_client.h"
#include "base/context.h"
#include "base/log.h"
#include "middleware/rate_limiter.h"
#include "nonce/memory_store.h"
#include "nonce/redis_store.h"
#include "resolver/resolver.h"
#include "revocation/local_store.h"
#include "revocation/redis_store.h"
#include "revocation/status_cache.h"
#include "store/filesystem_store.h"
#include "store/memory_store.h"

namespace vek::engine {
namespace {

using namespace std::chrono_literals;

constexpr auto kSharedRevocationWait = 2s;

template <class T>
using Built = std::expected<T, StartupFailure>;

std::unexpected<StartupFailure> Failure(std::string message,
                                        std::vector<std::pair<std::string, std::string>> attrs) {
  return std::unexpected(StartupFailure{std::move(message), std::move(attrs)});
}

// Configured whole seconds as a duration, saturating instead of overflowing.
std::chrono::nanoseconds Seconds(std::int64_t secs) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000000000;
  if (secs > kMax) return std::chrono::nanoseconds::max();
  if (secs < -kMax) return std::chrono::nanoseconds::min();
  return std::chrono::seconds(secs);
}

// Where the primary comes from and how many replicas must hold a write, when either is
// more than one fixed server.
void logSharedRedis(const config::Config& cfg) {
  if (cfg.RedisSentinels.empty() && cfg.RedisMinReplicas == 0) return;
  log::Info("redis primary and replicas", {{"sentinels", cfg.RedisSentinels},
                                           {"sentinel_master", cfg.RedisSentinelMaster},
                                           {"min_replicas", cfg.RedisMinReplicas}});
}

Built<std::shared_ptr<resolver::Resolver>> buildResolver(const config::Config& cfg) {
  auto resolver = resolver::NewWithCircuitBreaker(
      cfg.DidCacheSize, Seconds(cfg.DidCacheTTLSecs), cfg.CircuitBreakerThreshold,
      Seconds(cfg.CircuitBreakerCooldownSecs),
      {.private_ranges = cfg.DidWebPrivateRanges, .ca_file = cfg.DidWebCAFile});
  if (!resolver) return Failure("resolver init failed", {{"error", resolver.error().Text()}});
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

log::Level parseLevel(std::string_view s) {
  if (s == "debug") return log::Level::Debug;
  if (s == "warn") return log::Level::Warn;
  if (s == "error") return log::Level::Error;
  return log::Level::Info;
}

}  // namespace

std::shared_ptr<const log::Logger> NewLogger(const config::Config& cfg, log::Sink sink) {
  return std::make_shared<const log::Logger>(
      cfg.LogFormat == "json" ? log::Format::Json : log::Format::Text, parseLevel(cfg.LogLevel),
      std::move(sink));
}

Error StartupFailure::AsError() const {
  std::string text = message;
  for (const auto& [key, value] : attrs) text.append(" ").append(key).append("=").append(value);
  return Error(std::move(text));
}

Engine::Engine(config::Config cfg) : cfg_(std::move(cfg)) {}

Engine::~Engine() { Close(); }

std::expected<std::unique_ptr<Engine>, StartupFailure> Engine::New(config::Config cfg) {
  std::unique_ptr<Engine> engine(new Engine(std::move(cfg)));
  if (auto built = engine->build(); !built) {
    // What was opened before the failure is released without the exit-time closes: the
    // service exits at once, and the library's caller gets the failure.
    engine->closers_.clear();
    return std::unexpected(std::move(built.error()));
  }
  return engine;
}

void Engine::Close() {
  Closers closers;
  closers.swap(closers_);
  for (auto it = closers.rbegin(); it != closers.rend(); ++it) (*it)();
}

namespace {

// The revocation set shared with the other instances through Redis. Start-up waits a
// moment for the first load; without it the engine starts all the same and is not ready
// (and refuses every indexed receipt) until the set has been loaded.
Built<std::shared_ptr<revocation::RedisRevocationStore>> openSharedRevocation(
    const config::Config& cfg, std::vector<std::function<void()>>& closers) {
  auto opened =
      revocation::OpenRedisRevocationStore({.URL = cfg.RedisURL,
                                            .Sentinels = cfg.RedisSentinels,
                                            .SentinelMaster = cfg.RedisSentinelMaster,
                                            .MinReplicas = static_cast<int>(cfg.RedisMinReplicas),
                                            .SentinelUsername = cfg.RedisSentinelUsername,
                                            .SentinelPassword = cfg.RedisSentinelPassword});
  if (!opened) {
    return Failure("revocation store init failed",
                   {{"backend", "redis"}, {"error", opened.error().Text()}});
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

Built<std::shared_ptr<revocation::LocalStore>> openFileRevocation(
    const config::Config& cfg, std::vector<std::function<void()>>& closers) {
  auto opened = revocation::OpenFileBackedRevocationStore(cfg.RevocationStorePath);
  if (!opened) {
    return Failure("revocation store init failed",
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

// The receipt store: a directory (timestamped when a timestamp authority is configured) or
// memory.
Built<std::shared_ptr<store::Store>> buildReceiptStore(const config::Config& cfg) {
  if (cfg.StoreDir.empty()) {
    auto mem = store::NewMemoryStore(0, cfg.StoreMaxBytes);
    if (!mem) return Failure("store init failed", {{"error", mem.error().Text()}});
    log::Info("store initialized", {{"tier", 0}});
    return std::shared_ptr<store::Store>(std::move(*mem));
  }
  auto fs =
      store::NewFilesystemStore(cfg.StoreDir, std::chrono::nanoseconds(0), {}, cfg.StoreMaxBytes);
  if (!fs) return Failure("store init failed", {{"error", fs.error().Text()}});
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
Built<std::unique_ptr<anchor::RootPool>> buildRootPool(const config::Config& cfg) {
  if (cfg.TSARootCertPEM.empty()) {
    log::Info("RFC 3161 trust uses system roots");
    return nullptr;
  }
  auto pool = std::make_unique<anchor::RootPool>();
  if (pool->AddCertsFromPEM(cfg.TSARootCertPEM) == 0) {
    return Failure("TSA_ROOT_CERT_PEM: no valid certificates found in PEM data", {});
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

Built<std::unique_ptr<nonce::Checker>> buildNonceStore(
    const config::Config& cfg, std::vector<std::function<void()>>& closers) {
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
    return std::unique_ptr<nonce::Checker>(std::move(memory));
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
    return Failure("nonce store init failed",
                   {{"backend", "redis"}, {"error", redis.error().Text()}});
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
  return std::unique_ptr<nonce::Checker>(std::move(*redis));
}

}  // namespace

// The places of start-up, in order.
std::expected<void, StartupFailure> Engine::build() {
  auto resolver = buildResolver(cfg_);
  if (!resolver) return std::unexpected(std::move(resolver.error()));
  resolver_ = std::move(*resolver);

  status_cache_ = buildStatusCache(cfg_);

  if (cfg_.RevocationBackend == "redis") {
    auto shared = openSharedRevocation(cfg_, closers_);
    if (!shared) return std::unexpected(std::move(shared.error()));
    shared_ = *shared;
    local_ = std::move(*shared);
  } else if (!cfg_.RevocationStorePath.empty()) {
    auto file = openFileRevocation(cfg_, closers_);
    if (!file) return std::unexpected(std::move(file.error()));
    local_ = std::move(*file);
  } else {
    log::Info("local revocation: in-memory (set REVOCATION_STORE_PATH to persist)");
    local_ = revocation::NewLocalRevocationStore();
  }

  auto receipts = buildReceiptStore(cfg_);
  if (!receipts) return std::unexpected(std::move(receipts.error()));
  receipt_store_ = std::move(*receipts);

  auto roots = buildRootPool(cfg_);
  if (!roots) return std::unexpected(std::move(roots.error()));
  root_pool_ = std::move(*roots);

  deps_.Resolver = resolver_.get();
  deps_.Revocation = status_cache_.get();
  deps_.LocalRevocation = local_.get();
  deps_.Store = receipt_store_.get();
  deps_.ServerIdentity = cfg_.ServerIdentity;
  deps_.IncludeTimestamps = false;
  deps_.TSARootPool = root_pool_.get();
  deps_.Verified = &verified_receipts_;
  deps_.Decoded = &decoded_receipts_;
  deps_with_timestamps_ = deps_;
  deps_with_timestamps_.IncludeTimestamps = true;

  auto nonces = buildNonceStore(cfg_, closers_);
  if (!nonces) return std::unexpected(std::move(nonces.error()));
  nonce_store_ = std::move(*nonces);
  return {};
}

}  // namespace vek::engine
