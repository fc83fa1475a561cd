// The Redis-backed nonce store: SET key 1 EX/PX NX on a shared server, so that several
// instances of the service share one replay window. The window lives in the server. The
// primary is at a fixed address or named by Sentinel; with MinReplicas, a jti counts as
// recorded only once that many replicas hold it, so that losing the primary loses no
// accepted invocation.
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
  std::chrono::nanoseconds CheckTimeout{0};  // one check, connect included; <= 0: 250 ms
  std::string Sentinels{};                   // "host:port,host:port"; empty: no Sentinel
  std::string SentinelMaster{};              // the primary's name at the sentinels
  int MinReplicas = 0;                       // replicas that must hold a new jti; >= 0
  std::string SentinelUsername{};            // the sentinels' login; empty password: none
  std::string SentinelPassword{};
};

class RedisStore final : public Checker {
 public:
  ~RedisStore() override;
  RedisStore(const RedisStore&) = delete;
  RedisStore& operator=(const RedisStore&) = delete;

  // One SET NX with the window as expiry, then, with MinReplicas, WAIT for the replicas;
  // all of it bounded by the check time-out from connect to reply. A jti the replicas did
  // not acknowledge in time is refused and its key taken back, so it may be tried again.
  // Connections that fail are dropped and re-dialled by later checks.
  Status Check(std::string_view jti) override;

  // Closes every connection; later checks fail. Safe to call more than once.
  Status Close();

  std::string_view Prefix() const { return prefix_; }
  std::chrono::nanoseconds CheckTimeout() const { return ctxTimeout_; }

 private:
  friend Result<std::unique_ptr<RedisStore>> NewRedisStore(const Context& ctx,
                                                           const RedisConfig& cfg);
  RedisStore(std::unique_ptr<redis::Client> client, std::string prefix,
             std::chrono::nanoseconds ttl, std::chrono::nanoseconds ctxTimeout, int minReplicas);

  std::unique_ptr<redis::Client> client_;
  std::string prefix_;
  std::chrono::nanoseconds ttl_;
  std::chrono::nanoseconds ctxTimeout_;
  int minReplicas_;
};

// Validates cfg, connects (through the sentinels when given) and proves the connection with
// one PING within 2 seconds (or ctx's earlier deadline).
Result<std::unique_ptr<RedisStore>> NewRedisStore(const Context& ctx, const RedisConfig& cfg);

}  // namespace vek::nonce
