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
