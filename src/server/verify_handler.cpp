// POST /verify: the body's bundle through the shared verification step, answered as
// /verify answers; and the stub behind the protected routes.
#include "server/verify_handler.h"

#include <chrono>

#include "base/json.h"
#include "flow/protected_routes.h"
#include "metrics/metrics.h"

namespace vek::server {
namespace {

// One observation of the request duration on every way out of the handler.
class DurationObserver {
 public:
  DurationObserver() : start_(std::chrono::steady_clock::now()) {}
  ~DurationObserver() {
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - start_;
    metrics::RequestDuration.WithLabelValues({"/verify"}).Observe(d.count());
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

net::Handler verifyHandler(const engine::Engine& engine) {
  return [&engine](net::ResponseWriter& w, net::Request& r) {
    DurationObserver observe;
    if (r.method != "POST") {
      net::WritePlainError(w, 405, "method not allowed");
      return;
    }
    (void)engine.AnswerVerify(r.ctx, r.ReadBody(engine.MaxBodyBytes()), w);  // answered
  };
}

void verifierStub(net::ResponseWriter& w, net::Request&) {
  std::string out;
  json::Writer jw(out);
  jw.BeginObject();
  jw.Key("detail");
  jw.String(std::string(
                "VEK bundle accepted. This endpoint is a verifier stub — vek-verify does not proxy "
                "MCP/A2A traffic. Import ") +
            std::string(flow::kImportPath) + " to wire VEK into your own server.");
  jw.Key("role");
  jw.String("verifier-stub");
  jw.Key("verified");
  jw.Bool(true);
  jw.EndObject();
  net::WriteJSON(w, 200, out);
}

}  // namespace vek::server
