// The probe handlers.
#include "health/health.h"

#include "net/router.h"

namespace vek::health {

namespace {

void liveness(net::ResponseWriter& w, net::Request&) {
  net::WriteJSON(w, 200, R"({"status":"ok"})");
}

// Asks only whether each collaborator is ready: a probe never starts a fetch or a load.
net::Handler readiness(std::vector<Condition> conditions) {
  return [conditions = std::move(conditions)](net::ResponseWriter& w, net::Request&) {
    for (const auto& c : conditions) {
      if (!c.ready()) {
        net::WriteJSON(w, 503, R"({"reason":")" + c.reason + R"(","status":"not_ready"})");
        return;
      }
    }
    net::WriteJSON(w, 200, R"({"status":"ready"})");
  };
}

}  // namespace

net::Handler Handler(std::vector<Condition> conditions) {
  auto router = std::make_shared<net::Router>();
  router->Handle("/healthz", liveness);
  router->Handle("/readyz", readiness(std::move(conditions)));
  return [router](net::ResponseWriter& w, net::Request& r) { router->Serve(w, r); };
}

net::Handler Handler(ReadyFunc ready) {
  std::vector<Condition> conditions;
  if (ready) conditions.push_back({std::string(kStatusListNotFetched), std::move(ready)});
  return Handler(std::move(conditions));
}

}  // namespace vek::health
