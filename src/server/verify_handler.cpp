// POST /verify: the body's bundle through the shared verification step, answered as
// /verify answers; and the stub behind the protected routes.
#include "server/verify_handler.h"

#include <chrono>

#include "base/json.h"
#include "flow/protected_routes.h"
#include "flow/verification.h"
#include "metrics/metrics.h"
#include "types/types.h"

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

void CountVerification(std::string_view result) {
  metrics::Verifications.WithLabelValues({result}).Inc();
}

}  // namespace

net::Handler verifyHandler(std::int64_t max_body_bytes, verify::Deps deps,
                           nonce::Checker* nonceStore) {
  // Two prepared copies of the collaborators, one per setting of the timestamp report.
  verify::Deps with_timestamps = deps;
  with_timestamps.IncludeTimestamps = true;
  deps.IncludeTimestamps = false;
  std::int64_t limit = max_body_bytes < 0 ? 0 : max_body_bytes;
  return [deps = std::move(deps), with_timestamps = std::move(with_timestamps), nonceStore, limit](
             net::ResponseWriter& w, net::Request& r) {
    DurationObserver observe;
    if (r.method != "POST") {
      net::WritePlainError(w, 405, "method not allowed");
      return;
    }
    types::VerifyRequest req;
    Status decoded;
    auto body = r.ReadBody(limit);
    if (!body) {
      decoded = std::unexpected(body.error());
    } else {
      decoded = types::DecodeVerifyRequest(body->data, body->exceeded, req);
    }
    if (!decoded) {
      CountVerification("error");
      if (body && body->exceeded) w.CloseAfterResponse();
      flow::WriteAnswer(
          w, flow::Route::Verify,
          flow::Outcome::Of(flow::Outcome::Kind::UndecodableBundle, decoded.error().Text()));
      return;
    }
    const verify::Deps& reqDeps = req.IncludeTimestamps ? with_timestamps : deps;
    flow::Outcome outcome = flow::VerifyBundle(r.ctx, req.Bundle, reqDeps, nonceStore);
    // A chain that verified counts as valid even when the replay record then refuses it.
    CountVerification(outcome.kind == flow::Outcome::Kind::Invalid ? "invalid" : "valid");
    flow::WriteAnswer(w, flow::Route::Verify, outcome);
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
