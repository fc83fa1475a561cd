// The Redis-backed nonce store: SET key 1 EX/PX NX on a shared server, so that several
// instances of the service share one replay record. Each key expires when its jti's
// retention (nonce.h) ends; the server keeps the time. The primary is at a fixed address or
// named by Sentinel; with MinReplicas, a jti counts as recorded only once that many replicas
// hold it, so that losing the primary loses no accepted invocation.
//
// A key's size does not depend on what a client sends: a jti of up to kLiteralJtiMax bytes
// follows the prefix as it is; a longer one is replaced by "sha256:" and the hexadecimal
// SHA-256 of its bytes, a text longer than any jti used as it is, so the two forms never meet.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "nonce/health.h"
#include "nonce/nonce.h"

namespace vek::redis {
class Client;
}  // namespace vek::redis

namespace vek::nonce {

struct RedisConfig {
  // redis://[user:password@]host[:port][/db]. With Sentinels only its user, password and
  // database are used, and it may be empty.
  std::string URL{};
  std::string KeyPrefix{};                   // empty: "vek:nonce:"
  std::chrono::nanoseconds TTL{0};           // the replay window; must be > 0
  std::chrono::nanoseconds MaxTTL{0};        // the retention's cap; below TTL: TTL
  std::chrono::nanoseconds CheckTimeout{0};  // one check, connect included; <= 0: 250 ms
  std::string Sentinels{};                   // "host:port,host:port"; empty: no Sentinel
  std::string SentinelMaster{};              // the primary's name at the sentinels
  int MinReplicas = 0;                       // replicas that must hold a new jti; >= 0
  std::string SentinelUsername{};            // the sentinels' login; empty password: none
  std::string SentinelPassword{};
};

// The longest jti a key holds as it is.
inline constexpr std::size_t kLiteralJtiMax = 64;

// The key of a jti under `prefix`.
std::string KeyFor(std::string_view prefix, std::string_view jti);

class RedisStore final : public Checker {
 public:
  ~RedisStore() override;
  RedisStore(const RedisStore&) = delete;
  RedisStore& operator=(const RedisStore&) = delete;

  // One SET NX with the jti's retention as expiry, then, with MinReplicas, WAIT for the
  // replicas; all of it bounded by the check time-out from connect to reply. A jti the
  // replicas did not acknowledge in time is refused and its key taken back, so it may be
  // tried again. A use its iat refuses is answered as a replay when its key is still there
  // (one EXISTS), so that a replay stays a replay. Connections that fail are dropped and
  // re-dialled by later checks.
  //
  // Every outcome is told to the store's BackendHealth. While checks fail, a probe (a SET of
  // the key `prefix`probe, which no jti has, expiring in 10 s, and with MinReplicas a WAIT
  // for the replicas) runs every kProbeEvery on a thread of the store's own, so that the
  // state recovers, and readiness with it, when no request comes: a load balancer sends none
  // to an instance that is not ready.
  Status Check(const Use& use) override;
  const BackendHealth* Health() const override { return &health_; }

  // Stops the probe and closes every connection; later checks fail. Safe to call more than
  // once.
  Status Close();

  std::string_view Prefix() const { return prefix_; }
  std::chrono::nanoseconds CheckTimeout() const { return ctxTimeout_; }
  const Retention& GetRetention() const { return retention_; }

 private:
  friend Result<std::unique_ptr<RedisStore>> NewRedisStore(const Context& ctx,
                                                           const RedisConfig& cfg);
  RedisStore(std::unique_ptr<redis::Client> client, std::string prefix,
             std::chrono::nanoseconds ttl, Retention retention, std::chrono::nanoseconds ctxTimeout,
             int minReplicas);
  Status refusal(const std::string& key, const Error& why,
                 std::chrono::steady_clock::time_point deadline);
  // Check's work; `failed` is told why it could not decide.
  Status check(const Use& use, std::optional<BackendState>& failed);
  // One probe of the backend: decided, or why not.
  void probe();
  void probeLoop();
  void startProbing();

  std::unique_ptr<redis::Client> client_;
  std::string prefix_;
  std::chrono::nanoseconds ttl_;
  Retention retention_;
  std::chrono::nanoseconds ctxTimeout_;
  int minReplicas_;
  BackendHealth health_;

  Mutex probe_mu_;
  std::condition_variable probe_cv_;
  bool closing_ GUARDED_BY(probe_mu_) = false;
  std::thread prober_;  // started once the store is built
};

// How often the backend is probed while checks fail.
inline constexpr std::chrono::milliseconds kProbeEvery{500};

// Validates cfg, connects (through the sentinels when given) and proves the connection with
// one PING within 2 seconds (or ctx's earlier deadline).
Result<std::unique_ptr<RedisStore>> NewRedisStore(const Context& ctx, const RedisConfig& cfg);

}  // namespace vek::nonce
