#include "config/config.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/ascii.h"
#include "base/text.h"
#include "redis/address.h"

namespace vek::config {
namespace {

// Empty counts as unset.
std::optional<std::string> Lookup(const Env& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string GetString(const Env& env, std::string_view name, std::string_view def) {
  auto v = Lookup(env, name);
  return v ? *v : std::string(def);
}

// Optional sign, then one or more decimal digits, within the signed 64-bit range.
Result<std::int64_t> GetEnvInt64(const Env& env, std::string_view name, std::int64_t def) {
  auto v = Lookup(env, name);
  if (!v) return def;
  const std::string& s = *v;
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  bool ok = i < s.size();
  for (std::size_t k = i; k < s.size(); ++k) ok = ok && s[k] >= '0' && s[k] <= '9';
  std::int64_t out = 0;
  if (ok) {
    // from_chars takes no "+"; the sign is reapplied for the magnitude check below.
    const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
    auto res = std::from_chars(begin, s.data() + s.size(), out);
    ok = res.ec == std::errc() && res.ptr == s.data() + s.size();
  }
  if (!ok) return Fail(text::Cat("must be an integer, got ", text::Quote(s)));
  return out;
}

// Decimal notation only: optional sign, digits with an optional fraction (either side may
// be empty but not both), optional exponent; or the words for infinity and not-a-number.
bool IsDecimalFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  if (ascii::EqualFold(rest, "inf") || ascii::EqualFold(rest, "infinity") ||
      ascii::EqualFold(rest, "nan")) {
    return true;
  }
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

Result<double> GetEnvFloat64(const Env& env, std::string_view name, double def) {
  auto v = Lookup(env, name);
  if (!v) return def;
  const std::string& s = *v;
  auto fail = [&] { return Fail(text::Cat("must be a number, got ", text::Quote(s))); };
  if (!IsDecimalFloat(s)) return fail();
  std::string_view rest = s;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
  bool word = !rest.empty() && !(rest[0] >= '0' && rest[0] <= '9') && rest[0] != '.';
  char* end = nullptr;
  double out = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return fail();
  // A finite number that rounds to infinity is out of range; the word itself is not.
  if (std::isinf(out) && !word) return fail();
  return out;
}

// A rate in requests per second. Zero, a negative rate or NaN would let one request
// through and then refuse every later one for ever, so they are refused at start; "inf"
// means no limit.
Result<double> GetEnvRate(const Env& env, std::string_view name, double def) {
  auto r = GetEnvFloat64(env, name, def);
  if (!r) return r;
  if (!(*r > 0)) {
    return Fail(
        text::Cat("must be a positive number or inf, got ", text::Quote(*Lookup(env, name))));
  }
  return r;
}

// The checks of the settings added after the original rows, one per setting, each run
// right after its setting is read (see Load).
Status checkSentinels(const Config& c) {
  if (c.RedisSentinels.empty()) return Ok();
  if (auto list = redis::ParseAddrList(c.RedisSentinels); !list) {
    return Fail(Wrap("REDIS_SENTINELS", list.error()));
  }
  return Ok();
}

Status checkSentinelMaster(const Config& c) {
  if (!c.RedisSentinels.empty() && c.RedisSentinelMaster.empty()) {
    return Fail("REDIS_SENTINELS requires REDIS_SENTINEL_MASTER to be set");
  }
  if (c.RedisSentinels.empty() && !c.RedisSentinelMaster.empty()) {
    return Fail("REDIS_SENTINEL_MASTER requires REDIS_SENTINELS to be set");
  }
  return Ok();
}

Status checkMinReplicas(const Config& c) {
  if (c.RedisMinReplicas < 0 || c.RedisMinReplicas > std::numeric_limits<int>::max()) {
    return Fail(text::Cat("REDIS_MIN_REPLICAS: must be between 0 and ",
                          std::numeric_limits<int>::max(), ", got ", c.RedisMinReplicas));
  }
  return Ok();
}

Status checkRevocationBackend(const Config& c) {
  if (c.RevocationBackend != "local" && c.RevocationBackend != "redis") {
    return Fail(text::Cat("REVOCATION_BACKEND: unknown backend ", text::Quote(c.RevocationBackend),
                          " (want local or redis)"));
  }
  if (c.RevocationBackend == "redis" && c.RedisURL.empty() && c.RedisSentinels.empty()) {
    return Fail("REVOCATION_BACKEND=redis requires REDIS_URL or REDIS_SENTINELS to be set");
  }
  return Ok();
}

// The forward-auth route's path: a clean path of its own, so that it neither shadows nor
// is shadowed by another route.
Status checkForwardAuthPath(std::string_view p) {
  if (p.empty()) return Ok();
  auto bad = [&](std::string_view why) {
    return Fail(text::Cat(text::Quote(p), " ", why, " (want a path of its own, such as /authz)"));
  };
  if (p.front() != '/' || p == "/") return bad("is not a path below /");
  if (p.back() == '/') return bad("ends in /");
  for (std::size_t at = 1; at <= p.size();) {
    std::size_t end = std::min(p.find('/', at), p.size());
    std::string_view seg = p.substr(at, end - at);
    if (seg.empty() || seg == "." || seg == "..") return bad("has empty or dot segments");
    at = end + 1;
  }
  for (char ch : p) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || ch == '%' || ch == '?' || ch == '#') {
      return bad("has characters that need escaping");
    }
  }
  for (std::string_view taken : {"/healthz", "/readyz", "/verify", "/admin/revoke", "/mcp", "/a2a"}) {
    std::string sub = std::string(taken) + "/";
    if (p == taken || p.starts_with(sub) || sub.starts_with(std::string(p) + "/")) {
      return bad(text::Cat("overlaps the route ", taken));
    }
  }
  return Ok();
}

}  // namespace

Env ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Result<Config> Load() { return Load(ProcessEnv()); }

Result<Config> Load(const Env& env) {
  Config c;
#define VEK_INT(field, var, def)                          \
  do {                                                    \
    auto r = GetEnvInt64(env, var, def);                  \
    if (!r) return std::unexpected(Wrap(var, r.error())); \
    c.field = *r;                                         \
  } while (0)
#define VEK_RATE(field, var, def)                         \
  do {                                                    \
    auto r = GetEnvRate(env, var, def);                   \
    if (!r) return std::unexpected(Wrap(var, r.error())); \
    c.field = *r;                                         \
  } while (0)
#define VEK_CHECK(check)                                  \
  do {                                                    \
    if (auto st = check(c); !st) return Fail(st.error()); \
  } while (0)

  // The original rows, in order.
  c.ListenAddr = GetString(env, "LISTEN_ADDR", ":8080");
  VEK_INT(DidCacheSize, "DID_CACHE_SIZE", 10000);
  VEK_INT(DidCacheTTLSecs, "DID_CACHE_TTL_SECS", 3600);
  VEK_INT(StatusListCacheTTLSecs, "STATUS_CACHE_TTL_SECS", 300);
  c.StatusListBaseURL = GetString(env, "STATUS_LIST_BASE_URL", "");
  VEK_INT(MaxBodyBytes, "MAX_BODY_BYTES", 1048576);
  c.LogLevel = GetString(env, "LOG_LEVEL", "info");
  c.LogFormat = GetString(env, "LOG_FORMAT", "text");
  c.AdminToken = GetString(env, "VEK_ADMIN_TOKEN", "");
  c.TSAURL = GetString(env, "TSA_URL", "");
  c.StoreDir = GetString(env, "STORE_DIR", "");
  c.ServerIdentity = GetString(env, "SERVER_IDENTITY", "");
  VEK_INT(NonceStoreMaxEntries, "NONCE_STORE_MAX_ENTRIES", 100000);
  VEK_INT(NonceStoreTTLSecs, "NONCE_STORE_TTL_SECS", 3600);
  c.TSARootCertPEM = GetString(env, "TSA_ROOT_CERT_PEM", "");
  VEK_RATE(RateLimitPerIP, "RATE_LIMIT_PER_IP", 100.0);
  VEK_RATE(RateLimitGlobal, "RATE_LIMIT_GLOBAL", 1000.0);
  c.TrustProxy = env("TRUST_PROXY").value_or("") == "true";
  VEK_INT(CircuitBreakerThreshold, "CIRCUIT_BREAKER_THRESHOLD", 5);
  VEK_INT(CircuitBreakerCooldownSecs, "CIRCUIT_BREAKER_COOLDOWN_SECS", 60);
  c.RevocationStorePath = GetString(env, "REVOCATION_STORE_PATH", "");
  c.NonceStoreBackend = GetString(env, "NONCE_STORE_BACKEND", "memory");
  c.RedisURL = GetString(env, "REDIS_URL", "");
  c.MetricsAddr = GetString(env, "METRICS_ADDR", "");
  // The nonce backend, right after the rows. With Sentinel the primary comes from the
  // sentinels and REDIS_URL may stay empty; the sentinel list itself is checked below.
  const bool sentinels_set = Lookup(env, "REDIS_SENTINELS").has_value();
  if (c.NonceStoreBackend == "redis" && c.RedisURL.empty() && !sentinels_set) {
    return Fail("NONCE_STORE_BACKEND=redis requires REDIS_URL to be set");
  }
  if (c.NonceStoreBackend != "memory" && c.NonceStoreBackend != "redis") {
    return Fail(text::Cat("NONCE_STORE_BACKEND: unknown backend ", text::Quote(c.NonceStoreBackend),
                          " (want memory or redis)"));
  }

  // Added settings, in this order: each is read and checked before the next, so the first
  // bad one is the one reported (the README's Configuration table lists them in this
  // order). A new setting goes at the end.
  VEK_INT(StoreMaxBytes, "STORE_MAX_BYTES", 0);
  c.RedisSentinels = GetString(env, "REDIS_SENTINELS", "");
  VEK_CHECK(checkSentinels);
  c.RedisSentinelMaster = GetString(env, "REDIS_SENTINEL_MASTER", "");
  VEK_CHECK(checkSentinelMaster);
  VEK_INT(RedisMinReplicas, "REDIS_MIN_REPLICAS", 0);
  VEK_CHECK(checkMinReplicas);
  c.RevocationBackend = GetString(env, "REVOCATION_BACKEND", "local");
  VEK_CHECK(checkRevocationBackend);
  VEK_INT(MaxConnections, "MAX_CONNECTIONS", 0);
  c.DidWebPrivateRanges = GetString(env, "DID_WEB_PRIVATE_RANGES", "");
  c.DidWebCAFile = GetString(env, "DID_WEB_CA_FILE", "");
  c.ForwardAuthPath = GetString(env, "FORWARD_AUTH_PATH", "");
  if (auto st = checkForwardAuthPath(c.ForwardAuthPath); !st) {
    return Fail(Wrap("FORWARD_AUTH_PATH", st.error()));
  }
  c.ForwardAuthBindCmd = env("FORWARD_AUTH_BIND_CMD").value_or("") == "true";
#undef VEK_CHECK
#undef VEK_INT
#undef VEK_RATE

  return c;
}

}  // namespace vek::config
