// The service's configuration: environment variables only, read once at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vek::config {

struct Config {
  std::string ListenAddr;
  std::int64_t DidCacheSize = 0;
  std::int64_t DidCacheTTLSecs = 0;
  std::int64_t StatusListCacheTTLSecs = 0;
  std::string StatusListBaseURL;
  std::int64_t MaxBodyBytes = 0;
  std::string LogLevel;
  std::string LogFormat;
  std::string AdminToken;  // never logged
  std::string TSAURL;
  std::string StoreDir;
  std::string ServerIdentity;
  std::int64_t NonceStoreMaxEntries = 0;
  std::int64_t NonceStoreTTLSecs = 0;
  std::string TSARootCertPEM;
  double RateLimitPerIP = 0;
  double RateLimitGlobal = 0;
  bool TrustProxy = false;
  std::int64_t CircuitBreakerThreshold = 0;
  std::int64_t CircuitBreakerCooldownSecs = 0;
  std::string RevocationStorePath;
  std::string NonceStoreBackend;
  std::string RedisURL;
  std::string MetricsAddr;
  // Receipt store budget in bytes: 0 or less selects the store's own default.
  std::int64_t StoreMaxBytes = 0;
  // Several instances: the primary through Sentinel, replicated writes, shared revocations.
  std::string RedisSentinels;  // "host:port,host:port"; empty: REDIS_URL names the server
  std::string RedisSentinelMaster;
  std::int64_t RedisMinReplicas = 0;
  std::string RevocationBackend;  // "local" or "redis"
  // Connections the main listener holds at once; 0 or below: the open-file limit less a
  // reserve for what the handlers open themselves.
  std::int64_t MaxConnections = 0;
  // The forward-auth route for gateways: its path ("/authz"), empty for none; and whether
  // an invocation's cmd binds the path of the call it authorizes.
  std::string ForwardAuthPath;
  bool ForwardAuthBindCmd = false;
  // did:web hosts on a private network: private ranges the address guard admits, and a PEM
  // file of certificate authorities trusted for them; both checked when the resolver is
  // built. Empty: every private address refused, the system's authorities trusted.
  std::string DidWebPrivateRanges;
  std::string DidWebCAFile;
};

// Looks a variable up: its value, or nullopt when unset.
using Env = std::function<std::optional<std::string>(std::string_view name)>;
Env ProcessEnv();

// Reads every variable in order; the first bad value ends the load with its error.
Result<Config> Load();
Result<Config> Load(const Env& env);

}  // namespace vek::config
