// The Redis-backed nonce store: SET key 1 EX/PX NX on a shared server, so that several
// instances of the service share one replay window. The window lives in the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "nonce/nonce.h"

namespace vek::nonce {

struct RedisConfig {
  std::string URL{};                         // redis://[user:password@]host[:port][/db]
  std::string KeyPrefix{};                   // empty: "vek:nonce:"
  std::chrono::nanoseconds TTL{0};           // the replay window; must be > 0
  std::chrono::nanoseconds CheckTimeout{0};  // one check, connect included; <= 0: 250 ms
};

// What a redis:// URL says. The password never appears in error texts.
struct RedisOptions {
  std::string host = "localhost";
  int port = 6379;
  std::string username;
  std::string password;
  std::int64_t db = 0;
};

// Parses redis://[user:password@]host[:port][/db]. User and password may be
// percent-encoded; an IPv6 host goes in brackets. Other schemes, TLS (rediss://)
// included, and query options are refused.
Result<RedisOptions> ParseRedisURL(std::string_view url);

class RedisPool;

class RedisStore final : public Checker {
 public:
  ~RedisStore() override;
  RedisStore(const RedisStore&) = delete;
  RedisStore& operator=(const RedisStore&) = delete;

  // One SET NX with the window as expiry, bounded by the check time-out from connect to
  // reply. Connections that fail are dropped and re-dialled by later checks.
  Status Check(std::string_view jti) override;

  // Closes every connection; later checks fail. Safe to call more than once.
  Status Close();

  std::string_view Prefix() const { return prefix_; }
  std::chrono::nanoseconds CheckTimeout() const { return ctxTimeout_; }

 private:
  friend Result<std::unique_ptr<RedisStore>> NewRedisStore(const Context& ctx,
                                                           const RedisConfig& cfg);
  RedisStore(std::unique_ptr<RedisPool> client, std::string prefix, std::chrono::nanoseconds ttl,
             std::chrono::nanoseconds ctxTimeout);

  std::unique_ptr<RedisPool> client_;
  std::string prefix_;
  std::chrono::nanoseconds ttl_;
  std::chrono::nanoseconds ctxTimeout_;
};

// Validates cfg, connects and proves the connection with one PING within 2 seconds (or
// ctx's earlier deadline).
Result<std::unique_ptr<RedisStore>> NewRedisStore(const Context& ctx, const RedisConfig& cfg);

}  // namespace vek::nonce
