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

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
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
  Status Check(const Use& use) override;

  // Closes every connection; later checks fail. Safe to call more than once.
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

  std::unique_ptr<redis::Client> client_;
  std::string prefix_;
  std::chrono::nanoseconds ttl_;
  Retention retention_;
  std::chrono::nanoseconds ctxTimeout_;
  int minReplicas_;
};

// Validates cfg, connects (through the sentinels when given) and proves the connection with
// one PING within 2 seconds (or ctx's earlier deadline).
Result<std::unique_ptr<RedisStore>> NewRedisStore(const Context& ctx, const RedisConfig& cfg);

}  // namespace vek::nonce
