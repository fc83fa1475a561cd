#include "config/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace vek::config {
namespace {

Env MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Load, DefaultsInRowOrder) {
  auto c = Load(MapEnv({}));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->ListenAddr, ":8080");
  EXPECT_EQ(c->DidCacheSize, 10000);
  EXPECT_EQ(c->DidCacheTTLSecs, 3600);
  EXPECT_EQ(c->StatusListCacheTTLSecs, 300);
  EXPECT_EQ(c->StatusListBaseURL, "");
  EXPECT_EQ(c->MaxBodyBytes, 1048576);
  EXPECT_EQ(c->LogLevel, "info");
  EXPECT_EQ(c->LogFormat, "text");
  EXPECT_EQ(c->AdminToken, "");
  EXPECT_EQ(c->NonceStoreMaxEntries, 100000);
  EXPECT_EQ(c->NonceStoreTTLSecs, 3600);
  EXPECT_EQ(c->RateLimitPerIP, 100.0);
  EXPECT_EQ(c->RateLimitGlobal, 1000.0);
  EXPECT_FALSE(c->TrustProxy);
  EXPECT_EQ(c->CircuitBreakerThreshold, 5);
  EXPECT_EQ(c->CircuitBreakerCooldownSecs, 60);
  EXPECT_EQ(c->NonceStoreBackend, "memory");
  EXPECT_EQ(c->MetricsAddr, "");
  EXPECT_EQ(c->StoreMaxBytes, 0);  // the store's own default
  EXPECT_EQ(c->MaxConnections, 0);
  EXPECT_EQ(c->DidWebPrivateRanges, "");
  EXPECT_EQ(c->DidWebCAFile, "");
  // Taken as written: the resolver checks them when it is built.
  auto web = Load(MapEnv({{"DID_WEB_PRIVATE_RANGES", "10.0.0.0/8, 127.0.0.1"},
                          {"DID_WEB_CA_FILE", "/etc/vek-verify/ca.pem"}}));
  ASSERT_TRUE(web.has_value());
  EXPECT_EQ(web->DidWebPrivateRanges, "10.0.0.0/8, 127.0.0.1");
  EXPECT_EQ(web->DidWebCAFile, "/etc/vek-verify/ca.pem");
}

TEST(Load, EmptyEqualsUnset) {
  auto c = Load(MapEnv({{"LISTEN_ADDR", ""},
                        {"DID_CACHE_SIZE", ""},
                        {"NONCE_STORE_BACKEND", ""},
                        {"RATE_LIMIT_PER_IP", ""},
                        {"LOG_LEVEL", ""}}));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->ListenAddr, ":8080");
  EXPECT_EQ(c->DidCacheSize, 10000);
  EXPECT_EQ(c->NonceStoreBackend, "memory");
  EXPECT_EQ(c->RateLimitPerIP, 100.0);
  EXPECT_EQ(c->LogLevel, "info");
}

TEST(Load, NumberReaders) {
  struct Case {
    const char* var;
    const char* value;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"DID_CACHE_SIZE", "+42", nullptr},
      {"MAX_BODY_BYTES", "-5", nullptr},
      {"DID_CACHE_SIZE", "4.2", "DID_CACHE_SIZE: must be an integer, got \"4.2\""},
      {"DID_CACHE_SIZE", "0x10", "DID_CACHE_SIZE: must be an integer, got \"0x10\""},
      {"DID_CACHE_SIZE", "1_000", "DID_CACHE_SIZE: must be an integer, got \"1_000\""},
      {"DID_CACHE_SIZE", " 42", "DID_CACHE_SIZE: must be an integer, got \" 42\""},
      {"DID_CACHE_SIZE", "42\n", "DID_CACHE_SIZE: must be an integer, got \"42\\n\""},
      {"DID_CACHE_SIZE", "+", "DID_CACHE_SIZE: must be an integer, got \"+\""},
      {"NONCE_STORE_TTL_SECS", "9223372036854775808",
       "NONCE_STORE_TTL_SECS: must be an integer, got \"9223372036854775808\""},
      {"CIRCUIT_BREAKER_COOLDOWN_SECS", "-9223372036854775808", nullptr},
      {"RATE_LIMIT_PER_IP", "1e3", nullptr},
      {"RATE_LIMIT_PER_IP", ".5", nullptr},
      {"RATE_LIMIT_PER_IP", "Inf", nullptr},
      {"RATE_LIMIT_GLOBAL", "infinity", nullptr},
      // A rate that would refuse every request after the first is refused at start.
      {"RATE_LIMIT_PER_IP", "0", "RATE_LIMIT_PER_IP: must be a positive number or inf, got \"0\""},
      {"RATE_LIMIT_PER_IP", "-5",
       "RATE_LIMIT_PER_IP: must be a positive number or inf, got \"-5\""},
      {"RATE_LIMIT_PER_IP", "-0.0",
       "RATE_LIMIT_PER_IP: must be a positive number or inf, got \"-0.0\""},
      {"RATE_LIMIT_GLOBAL", "NaN",
       "RATE_LIMIT_GLOBAL: must be a positive number or inf, got \"NaN\""},
      {"RATE_LIMIT_GLOBAL", "-inf",
       "RATE_LIMIT_GLOBAL: must be a positive number or inf, got \"-inf\""},
      {"RATE_LIMIT_GLOBAL", "0", "RATE_LIMIT_GLOBAL: must be a positive number or inf, got \"0\""},
      {"RATE_LIMIT_GLOBAL", "1e-300", nullptr},
      {"RATE_LIMIT_PER_IP", "1e400", "RATE_LIMIT_PER_IP: must be a number, got \"1e400\""},
      {"RATE_LIMIT_PER_IP", "0x1p3", "RATE_LIMIT_PER_IP: must be a number, got \"0x1p3\""},
      {"RATE_LIMIT_GLOBAL", "ten", "RATE_LIMIT_GLOBAL: must be a number, got \"ten\""},
      {"RATE_LIMIT_GLOBAL", "1e", "RATE_LIMIT_GLOBAL: must be a number, got \"1e\""},
      {"STORE_MAX_BYTES", "1073741824", nullptr},
      {"STORE_MAX_BYTES", "1GiB", "STORE_MAX_BYTES: must be an integer, got \"1GiB\""},
      {"MAX_CONNECTIONS", "10k", "MAX_CONNECTIONS: must be an integer, got \"10k\""},
  };
  for (const auto& c : cases) {
    auto r = Load(MapEnv({{c.var, c.value}}));
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.var << "=" << c.value << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.var << "=" << c.value;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  EXPECT_EQ(Load(MapEnv({{"DID_CACHE_SIZE", "+42"}}))->DidCacheSize, 42);
  EXPECT_EQ(Load(MapEnv({{"MAX_BODY_BYTES", "-5"}}))->MaxBodyBytes, -5);
  EXPECT_EQ(Load(MapEnv({{"RATE_LIMIT_PER_IP", "1e3"}}))->RateLimitPerIP, 1000.0);
  EXPECT_TRUE(std::isinf(Load(MapEnv({{"RATE_LIMIT_GLOBAL", "inf"}}))->RateLimitGlobal));
  EXPECT_EQ(Load(MapEnv({{"STORE_MAX_BYTES", "1073741824"}}))->StoreMaxBytes, 1073741824);
}

TEST(Load, FirstErrorOnly) {
  auto r = Load(
      MapEnv({{"MAX_BODY_BYTES", "x"}, {"DID_CACHE_SIZE", "y"}, {"NONCE_STORE_BACKEND", "bogus"}}));
  EXPECT_EQ(r.error().Text(), "DID_CACHE_SIZE: must be an integer, got \"y\"");
}

// The settings added after the original rows are read and checked after those rows and
// the backend check, one after another in a fixed order: with several bad values, the
// first in that order is reported.
TEST(Load, AddedSettingsAfterTheRowsAndTheBackendInTheirOrder) {
  // An unknown nonce backend, or a bad original row, is reported before any added setting.
  EXPECT_EQ(
      Load(MapEnv({{"NONCE_STORE_BACKEND", "Redis"}, {"STORE_MAX_BYTES", "abc"}})).error().Text(),
      "NONCE_STORE_BACKEND: unknown backend \"Redis\" (want memory or redis)");
  EXPECT_EQ(
      Load(MapEnv({{"NONCE_STORE_BACKEND", "redis"}, {"REDIS_MIN_REPLICAS", "-1"}})).error().Text(),
      "NONCE_STORE_BACKEND=redis requires REDIS_URL to be set");
  EXPECT_EQ(Load(MapEnv({{"CIRCUIT_BREAKER_COOLDOWN_SECS", "x"}, {"MAX_CONNECTIONS", "y"}}))
                .error()
                .Text(),
            "CIRCUIT_BREAKER_COOLDOWN_SECS: must be an integer, got \"x\"");

  // Every added setting bad from the k-th on: the k-th is reported.
  struct Bad {
    const char* var;
    const char* value;
    const char* error;
  } order[] = {
      {"STORE_MAX_BYTES", "abc", "STORE_MAX_BYTES: must be an integer, got \"abc\""},
      {"REDIS_SENTINELS", "127.0.0.1",
       "REDIS_SENTINELS: invalid address \"127.0.0.1\": missing port"},
      {"REDIS_SENTINEL_MASTER", "vek", "REDIS_SENTINEL_MASTER requires REDIS_SENTINELS to be set"},
      {"REDIS_MIN_REPLICAS", "-1", "REDIS_MIN_REPLICAS: must be between 0 and 2147483647, got -1"},
      {"REVOCATION_BACKEND", "bogus",
       "REVOCATION_BACKEND: unknown backend \"bogus\" (want local or redis)"},
      {"MAX_CONNECTIONS", "10k", "MAX_CONNECTIONS: must be an integer, got \"10k\""},
  };
  for (std::size_t k = 0; k < std::size(order); ++k) {
    std::map<std::string, std::string> env;
    for (std::size_t i = k; i < std::size(order); ++i) env[order[i].var] = order[i].value;
    auto r = Load(MapEnv(env));
    ASSERT_FALSE(r.has_value()) << order[k].var;
    EXPECT_EQ(r.error().Text(), order[k].error);
  }
}

TEST(Load, BackendValidation) {
  EXPECT_EQ(Load(MapEnv({{"NONCE_STORE_BACKEND", "redis"}})).error().Text(),
            "NONCE_STORE_BACKEND=redis requires REDIS_URL to be set");
  EXPECT_EQ(Load(MapEnv({{"NONCE_STORE_BACKEND", "Redis"}})).error().Text(),
            "NONCE_STORE_BACKEND: unknown backend \"Redis\" (want memory or redis)");
  auto ok = Load(MapEnv(
      {{"NONCE_STORE_BACKEND", "memory"}, {"REDIS_URL", "redis://x"}, {"TSA_URL", "http://tsa"}}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->RedisURL, "redis://x");
  EXPECT_EQ(ok->TSAURL, "http://tsa");
}

TEST(Load, SharedRedisSettings) {
  auto none = Load(MapEnv({}));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->RedisSentinels, "");
  EXPECT_EQ(none->RedisSentinelMaster, "");
  EXPECT_EQ(none->RedisMinReplicas, 0);
  EXPECT_EQ(none->RevocationBackend, "local");

  const std::string sentinels = "127.0.0.1:26379,[::1]:26380";
  struct Case {
    std::map<std::string, std::string> env;
    const char* error;  // nullptr: accepted
  } cases[] = {
      // With sentinels, REDIS_URL may be left out by either backend.
      {{{"NONCE_STORE_BACKEND", "redis"},
        {"REVOCATION_BACKEND", "redis"},
        {"REDIS_SENTINELS", sentinels},
        {"REDIS_SENTINEL_MASTER", "vek"},
        {"REDIS_MIN_REPLICAS", "1"}},
       nullptr},
      {{{"REVOCATION_BACKEND", "redis"}, {"REDIS_URL", "redis://r"}}, nullptr},
      // Settings without a Redis backend are checked all the same, and have no effect.
      {{{"REDIS_MIN_REPLICAS", "2"}}, nullptr},
      {{{"REDIS_MIN_REPLICAS", "-1"}},
       "REDIS_MIN_REPLICAS: must be between 0 and 2147483647, got -1"},
      {{{"REDIS_MIN_REPLICAS", "2147483648"}},
       "REDIS_MIN_REPLICAS: must be between 0 and 2147483647, got 2147483648"},
      {{{"REDIS_MIN_REPLICAS", "one"}}, "REDIS_MIN_REPLICAS: must be an integer, got \"one\""},
      {{{"REDIS_SENTINELS", "127.0.0.1:26379"}},
       "REDIS_SENTINELS requires REDIS_SENTINEL_MASTER to be set"},
      {{{"REDIS_SENTINEL_MASTER", "vek"}},
       "REDIS_SENTINEL_MASTER requires REDIS_SENTINELS to be set"},
      {{{"REDIS_SENTINELS", "127.0.0.1"}, {"REDIS_SENTINEL_MASTER", "vek"}},
       "REDIS_SENTINELS: invalid address \"127.0.0.1\": missing port"},
      {{{"REVOCATION_BACKEND", "Redis"}},
       "REVOCATION_BACKEND: unknown backend \"Redis\" (want local or redis)"},
      {{{"REVOCATION_BACKEND", "redis"}},
       "REVOCATION_BACKEND=redis requires REDIS_URL or REDIS_SENTINELS to be set"},
      // The nonce backend's own checks come first, and keep their words.
      {{{"NONCE_STORE_BACKEND", "redis"}, {"REVOCATION_BACKEND", "bogus"}},
       "NONCE_STORE_BACKEND=redis requires REDIS_URL to be set"},
  };
  for (const auto& c : cases) {
    auto r = Load(MapEnv(c.env));
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  auto all = Load(MapEnv(cases[0].env));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->RedisSentinels, sentinels);
  EXPECT_EQ(all->RedisSentinelMaster, "vek");
  EXPECT_EQ(all->RedisMinReplicas, 1);
  EXPECT_EQ(all->RevocationBackend, "redis");
  EXPECT_EQ(all->RedisURL, "");
}

TEST(Load, TrustProxyOnlyExactTrue) {
  for (const char* v : {"TRUE", "1", "yes", "true "}) {
    EXPECT_FALSE(Load(MapEnv({{"TRUST_PROXY", v}}))->TrustProxy) << v;
  }
  EXPECT_TRUE(Load(MapEnv({{"TRUST_PROXY", "true"}}))->TrustProxy);
}

}  // namespace
}  // namespace vek::config
