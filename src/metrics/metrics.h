// The service's metric families, the process-wide registry that holds them, and the
// metrics listener that serves the registry at /metrics apart from the main listener.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "metrics/registry.h"
#include "net/http.h"

namespace vek::net {
class Server;
}

namespace vek::metrics {

// Recorded whether or not the listener runs. A family appears in the exposition once
// its first series exists, so create series when recording, not ahead of time.
extern CounterVec Verifications;      // vek_verify_verifications_total{result}
extern CounterVec DIDResolutions;     // vek_resolver_resolutions_total{method,result}
extern CounterVec RevocationLookups;  // vek_revocation_lookups_total{source,revoked}
extern CounterVec NonceChecks;        // vek_nonce_checks_total{result}
extern HistogramVec RequestDuration;  // vek_http_request_duration_seconds{endpoint}
// Connections the main listener closed at once because it held MAX_CONNECTIONS.
extern CounterVec ConnectionsRefused;  // vek_http_connections_refused_total

// Beside the families above, which keep their meaning, these tell an operator what each
// verifying route answered and why, and the state of what the answers depend on. Every
// label takes its values from a closed set, so no request can add a series.

// What each verifying route answered: `route` one of the kRoute* names, `code` the
// answer's code through OutcomeCode ("OK" for a request let through).
extern CounterVec Outcomes;  // vek_verify_outcomes_total{route,code}
// Time from a verifying route's handler entry to its answer, from 100 us up.
extern HistogramVec RouteDuration;  // vek_verify_duration_seconds{route}
// Requests refused 429, by the bucket that refused them: "ip" or "global".
extern CounterVec RateLimited;  // vek_http_rate_limited_total{scope}
// The replay record's backend: 1 for its current state, 0 for the others (see
// kBackendStates).
extern GaugeVec NonceBackendState;  // vek_nonce_backend_state{state}
// Changes of the Redis primary that the sentinels name, per Redis client: "replay_record"
// or "revocation".
extern CounterVec PrimarySwitches;  // vek_redis_primary_switches_total{client}
// did:web DIDs whose circuit breaker is "open", "half_open" (its cool-down over, the next
// failure opens it again) or "closed" (failing, below the threshold), read at scrape.
extern GaugeFuncVec CircuitBreakers;  // vek_resolver_circuit_breakers{state}
// did:web resolutions that failed, by reason (see the resolver for the values).
extern CounterVec DidWebFailures;  // vek_resolver_did_web_failures_total{reason}
// Indices in the local revocation set (memory, file or the shared copy), read at scrape.
extern GaugeFuncVec RevokedIndices;  // vek_revocation_revoked_indices
// Seconds since the shared revocation set was last known to be in step with Redis (a load,
// a published index or an answer to a ping); absent until the first load.
extern GaugeFuncVec SharedSetSyncAge;  // vek_revocation_shared_set_sync_age_seconds
// Seconds since the status list was last fetched; absent until the first fetch.
extern GaugeFuncVec StatusListAge;  // vek_revocation_status_list_age_seconds

// The `route` values of Outcomes and RouteDuration.
inline constexpr std::string_view kRouteVerify = "/verify";
inline constexpr std::string_view kRouteMCP = "/mcp/";
inline constexpr std::string_view kRouteA2A = "/a2a/";
inline constexpr std::string_view kRouteForwardAuth = "forward_auth";

// The `state` values of NonceBackendState.
inline constexpr std::string_view kBackendStates[] = {"ok", "no_primary", "unreachable",
                                                      "replicas_short", "refused"};

// The code as the Outcomes family counts it: the code itself when it is one the service
// answers with (a verdict's or a refusal's), "OK" unchanged, anything else "OTHER".
std::string_view OutcomeCode(std::string_view code);

// The service's families and the process families.
Registry& DefaultRegistry();

// Answers every method with the default registry's exposition.
void ServeMetrics(net::ResponseWriter& w, net::Request& r);

// Connections the metrics listener holds at once (scrapers are few). At the limit the one
// that has waited longest without sending a request is closed to make room, so silent
// connections cannot keep a scraper out, and the process's descriptors cannot run out
// through this listener: the main listener's default limit leaves room for these.
inline constexpr std::size_t kMaxConnections = 32;

// The metrics listener: "/metrics" and 404 for every other path, no time-outs.
class Server {
 public:
  ~Server();  // closes what is still open and waits for the serve task
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address ("127.0.0.1:9090"; a requested port 0 shows the port chosen).
  std::string Addr() const;
  // Stops accepting and waits for scrapes in progress, until ctx ends.
  Status Shutdown(const Context& ctx);
  void Close();

 private:
  friend Result<std::unique_ptr<Server>> StartServer(std::string_view addr);
  explicit Server(std::unique_ptr<net::Server> srv);

  std::unique_ptr<net::Server> srv_;
  std::thread serve_;
};

// An empty address: no server and no error (serving disabled). Otherwise listens on
// addr (host:port), starts serving, and returns the server; a listen failure is
// returned unchanged.
Result<std::unique_ptr<Server>> StartServer(std::string_view addr);

}  // namespace vek::metrics
