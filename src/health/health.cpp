// The probe handlers.
#include "health/health.h"

#include "net/router.h"

namespace vek::health {

namespace {

void liveness(net::ResponseWriter& w, net::Request&) {
  net::WriteJSON(w, 200, R"({"status":"ok"})");
}

// Asks only Ready: a probe never starts a fetch of the status list.
net::Handler readiness(ReadyFunc ready) {
  return [ready = std::move(ready)](net::ResponseWriter& w, net::Request&) {
    if (!ready || ready()) {
      net::WriteJSON(w, 200, R"({"status":"ready"})");
    } else {
      net::WriteJSON(w, 503, R"({"reason":"status_list_not_fetched","status":"not_ready"})");
    }
  };
}

}  // namespace

net::Handler Handler(ReadyFunc ready) {
  auto router = std::make_shared<net::Router>();
  router->Handle("/healthz", liveness);
  router->Handle("/readyz", readiness(std::move(ready)));
  return [router](net::ResponseWriter& w, net::Request& r) { router->Serve(w, r); };
}

}  // namespace vek::health
