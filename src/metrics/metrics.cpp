// The service's families and the metrics listener.
#include "metrics/metrics.h"

#include "net/router.h"
#include "net/server.h"

namespace vek::metrics {

// Constant-initialised, so any code may record at any time, even during static
// initialisation of other files.
constinit CounterVec Verifications{
    "vek_verify_verifications_total", "Total verification attempts by outcome.", {"result"}};
constinit CounterVec DIDResolutions{"vek_resolver_resolutions_total",
                                    "DID resolution attempts by method and result.",
                                    {"method", "result"}};
constinit CounterVec RevocationLookups{"vek_revocation_lookups_total",
                                       "Revocation status lookups by source and outcome.",
                                       {"source", "revoked"}};
constinit CounterVec NonceChecks{
    "vek_nonce_checks_total", "Nonce replay check outcomes.", {"result"}};
constinit HistogramVec RequestDuration{"vek_http_request_duration_seconds",
                                       "HTTP request duration in seconds by endpoint.",
                                       {"endpoint"},
                                       {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}};
constinit CounterVec ConnectionsRefused{
    "vek_http_connections_refused_total",
    "Connections closed at once because the listener already held MAX_CONNECTIONS.",
    {}};

constinit CounterVec Outcomes{"vek_verify_outcomes_total",
                              "Answers of the verifying routes by route and code.",
                              {"route", "code"}};
constinit HistogramVec RouteDuration{
    "vek_verify_duration_seconds",
    "Time from a verifying route's handler entry to its answer, in seconds.",
    {"route"},
    {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5,
     10}};
constinit CounterVec RateLimited{"vek_http_rate_limited_total",
                                 "Requests refused with 429 by the bucket that refused them.",
                                 {"scope"}};
constinit GaugeVec NonceBackendState{"vek_nonce_backend_state",
                                     "State of the replay record's backend: 1 for the current one.",
                                     {"state"}};
constinit CounterVec PrimarySwitches{"vek_redis_primary_switches_total",
                                     "Changes of the Redis primary the sentinels name.",
                                     {"client"}};
constinit GaugeFuncVec CircuitBreakers{"vek_resolver_circuit_breakers",
                                       "did:web DIDs by the state of their circuit breaker.",
                                       {"state"},
                                       GaugeFuncVec::Combine::Sum};
constinit CounterVec DidWebFailures{"vek_resolver_did_web_failures_total",
                                    "did:web resolutions that failed, by reason.",
                                    {"reason"}};
constinit GaugeFuncVec RevokedIndices{"vek_revocation_revoked_indices",
                                      "Indices in the local revocation set.",
                                      {},
                                      GaugeFuncVec::Combine::Sum};
constinit GaugeFuncVec SharedSetSyncAge{
    "vek_revocation_shared_set_sync_age_seconds",
    "Seconds since the shared revocation set was last known to be in step with Redis.",
    {},
    GaugeFuncVec::Combine::Max};
constinit GaugeFuncVec StatusListAge{"vek_revocation_status_list_age_seconds",
                                     "Seconds since the status list was last fetched.",
                                     {},
                                     GaugeFuncVec::Combine::Max};

namespace {

// Every code a verifying route answers with: the verdicts' (in the order the checks run)
// and the refusals'.
constexpr std::string_view kOutcomeCodes[] = {
    "OK",
    "EMPTY_CHAIN",
    "CHAIN_TOO_DEEP",
    "MISSING_INVOCATION",
    "MALFORMED_RECEIPT",
    "MALFORMED_INVOCATION",
    "WRONG_TYPE",
    "VERSION_MISMATCH",
    "INVALID_JTI",
    "CHAIN_STRUCTURE",
    "MISSING_CONSENT",
    "CHAIN_BREAK",
    "ISSUER_MISMATCH",
    "INVOKER_MISMATCH",
    "CHAIN_REFERENCE_MISMATCH",
    "UNRESOLVABLE_DID",
    "INVALID_SIGNATURE",
    "INVALID_INVOCATION_SIGNATURE",
    "COMMAND_MISMATCH",
    "SUBJECT_MISMATCH",
    "INVOCATION_SUBJECT_MISMATCH",
    "TOOL_SERVER_MISMATCH",
    "POLICY_ESCALATION",
    "TEMPORAL_BOUNDS_VIOLATION",
    "POLICY_VIOLATION",
    "NOT_YET_VALID",
    "EXPIRED",
    "REVOCATION_CHECK_FAILED",
    "REVOKED",
    "REPLAY_DETECTED",
    "INVOCATION_TOO_OLD",
    "INVOCATION_FROM_FUTURE",
    "NONCE_STORE_EXHAUSTED",
    "MISSING_JTI",
    "MALFORMED_REQUEST",
    "METHOD_NOT_ALLOWED",
    "MISSING_BUNDLE",
    "MALFORMED_BUNDLE",
    "BINDING_MISMATCH",
    "FACTS_TOO_LARGE",
    "REFUSED",
};

}  // namespace

std::string_view OutcomeCode(std::string_view code) {
  for (std::string_view known : kOutcomeCodes) {
    if (code == known) return known;
  }
  return "OTHER";
}

Registry& DefaultRegistry() {
  static Registry* registry = [] {
    static ProcessCollector process;
    auto* r = new Registry();
    r->Register(Verifications);
    r->Register(DIDResolutions);
    r->Register(RevocationLookups);
    r->Register(NonceChecks);
    r->Register(RequestDuration);
    r->Register(ConnectionsRefused);
    for (const Collector* c : std::initializer_list<const Collector*>{
             &Outcomes, &RouteDuration, &RateLimited, &NonceBackendState, &PrimarySwitches,
             &CircuitBreakers, &DidWebFailures, &RevokedIndices, &SharedSetSyncAge,
             &StatusListAge}) {
      r->Register(*c);
    }
    r->Register(process);
    return r;
  }();
  return *registry;
}

void ServeMetrics(net::ResponseWriter& w, net::Request&) {
  std::string body = DefaultRegistry().Expose();
  w.Header().Set("Content-Type", kContentType);
  w.WriteHeader(200);
  (void)w.Write(body);  // a scraper that went away needs no answer
}

Server::Server(std::unique_ptr<net::Server> srv) : srv_(std::move(srv)) {
  // Serve's result is not reported: after Shutdown or Close it is ErrServerClosed, and
  // a later failure of the metrics listener must not disturb the service.
  serve_ = std::thread([s = srv_.get()] { (void)s->Serve(); });
}

Server::~Server() {
  srv_->Close();
  if (serve_.joinable()) serve_.join();
}

std::string Server::Addr() const { return srv_->Addr(); }
Status Server::Shutdown(const Context& ctx) { return srv_->Shutdown(ctx); }
void Server::Close() { srv_->Close(); }

Result<std::unique_ptr<Server>> StartServer(std::string_view addr) {
  if (addr.empty()) return std::unique_ptr<Server>();
  auto router = std::make_shared<net::Router>();
  router->Handle("/metrics", ServeMetrics);
  net::ServerOptions opts;  // no time-outs on this listener
  opts.io_threads = 1;
  opts.max_workers = 16;
  opts.max_connections = kMaxConnections;
  auto srv = std::make_unique<net::Server>(
      [router](net::ResponseWriter& w, net::Request& r) { router->Serve(w, r); }, opts);
  if (auto st = srv->Listen(addr); !st) return Fail(st.error());
  return std::unique_ptr<Server>(new Server(std::move(srv)));
}

}  // namespace vek::metrics
