// The service's settings, one row each: the environment variable, its default and what it
// does. config::Load reads exactly these names, in this order, and takes each default from
// here (a name it reads that has no row, or a default that does not parse, is a compile-time
// error), so the help text and the unknown-setting warnings built from this table cannot
// fall behind what Load reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vek::config {

struct Setting {
  std::string_view name;
  // As Load takes it when the variable is unset or empty ("" for none).
  std::string_view default_value;
  // One line: what the setting does.
  std::string_view meaning;
  // What the help text shows as the default, when not default_value (one the service works
  // out when the variable is unset).
  std::optional<std::string_view> shown_default{};

  std::string_view ShownDefault() const { return shown_default.value_or(default_value); }
};

// In the order Load reads them; a new setting goes at the end.
inline constexpr std::array kSettings = {
    Setting{"LISTEN_ADDR", ":8080", "main listener, host:port; an empty host is every interface"},
    Setting{"DID_CACHE_SIZE", "10000", "did:web keys kept in memory (at least 1)"},
    Setting{"DID_CACHE_TTL_SECS", "3600",
            "seconds a did:web key is kept before it is fetched again"},
    Setting{"STATUS_CACHE_TTL_SECS", "300", "seconds after which the status list is fetched again"},
    Setting{"STATUS_LIST_BASE_URL", "", "URL of the revocation status list; empty: none"},
    Setting{"MAX_BODY_BYTES", "1048576", "largest request body a verifying route reads"},
    Setting{"LOG_LEVEL", "info", "debug, info, warn or error"},
    Setting{"LOG_FORMAT", "text", "json: one JSON object per record; else key=value text"},
    Setting{"VEK_ADMIN_TOKEN", "", "bearer token of /admin/revoke; empty: it answers 503"},
    Setting{"TSA_URL", "", "RFC 3161 timestamp authority for the receipts in STORE_DIR"},
    Setting{"STORE_DIR", "", "directory of the receipts of valid chains; empty: in memory"},
    Setting{"SERVER_IDENTITY", "", "the tool_server every invocation must name; empty: any"},
    Setting{"NONCE_STORE_MAX_ENTRIES", "100000",
            "replay record capacity in memory; unset: from RATE_LIMIT_GLOBAL", ""},
    Setting{"NONCE_STORE_TTL_SECS", "3600", "seconds a used invocation jti is remembered"},
    Setting{"TSA_ROOT_CERT_PEM", "", "PEM text of the timestamp roots; empty: the system's"},
    Setting{"RATE_LIMIT_PER_IP", "100", "requests per second per client address; inf: no limit"},
    Setting{"RATE_LIMIT_GLOBAL", "1000", "requests per second over all clients; inf: no limit"},
    Setting{"TRUST_PROXY", "false", "true: the client is the last X-Forwarded-For address"},
    Setting{"CIRCUIT_BREAKER_THRESHOLD", "5", "failed did:web fetches in a row that pause a DID"},
    Setting{"CIRCUIT_BREAKER_COOLDOWN_SECS", "60", "seconds that pause lasts"},
    Setting{"REVOCATION_STORE_PATH", "", "file that keeps local revocations; empty: in memory"},
    Setting{"NONCE_STORE_BACKEND", "memory", "memory or redis: where the replay record is kept"},
    Setting{"REDIS_URL", "", "redis://[user:password@]host[:port][/db]"},
    Setting{"METRICS_ADDR", "", "Prometheus listener, host:port; empty: none"},
    Setting{"STORE_MAX_BYTES", "0", "receipt store bytes; 0: 64 MiB in memory, 1 GiB on disk"},
    Setting{"REDIS_SENTINELS", "", "host:port,... of the sentinels that name the primary"},
    Setting{"REDIS_SENTINEL_MASTER", "", "the primary's name at the sentinels"},
    Setting{"REDIS_MIN_REPLICAS", "0", "replicas that must acknowledge a jti or a revocation"},
    Setting{"REVOCATION_BACKEND", "local", "local, or redis: one set shared by every instance"},
    Setting{"MAX_CONNECTIONS", "0", "connections the main listener holds; 0: from the file limit"},
    Setting{"DID_WEB_PRIVATE_RANGES", "", "private ranges did:web hosts may use, e.g. 10.1.0.0/16"},
    Setting{"DID_WEB_CA_FILE", "", "PEM file of the authorities trusted for did:web hosts"},
    Setting{"FORWARD_AUTH_PATH", "", "path of the forward-auth route for gateways, e.g. /authz"},
    Setting{"FORWARD_AUTH_BIND_CMD", "false", "true: a call's path must be its cmd or below it"},
    Setting{"NONCE_STORE_MAX_TTL_SECS", "0", "oldest invocation accepted, in seconds; 0: the TTL"},
    Setting{"REDIS_SENTINEL_USERNAME", "", "the user the service logs in to the sentinels as"},
    Setting{"REDIS_SENTINEL_PASSWORD", "", "the sentinels' own password; empty: no AUTH"},
    Setting{"MAX_CONNECTIONS_PER_IP", "1024", "connections one client address holds at once"},
    Setting{"MAX_INFLIGHT_PER_IP", "64", "requests one client has in progress at once"},
    Setting{"LOG_DECISIONS", "false", "true: a log record for every verifying route's decision"},
};

constexpr const Setting* FindSetting(std::string_view name) {
  for (const Setting& s : kSettings) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// The known setting nearest to `name` by edit distance; on a tie, the one that shares the
// longer beginning with it (a name cut short finds its setting), then the earlier row.
std::string_view ClosestSetting(std::string_view name);

}  // namespace vek::config
