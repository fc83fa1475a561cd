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
