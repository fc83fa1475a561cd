// POST /verify: the body's bundle through the shared verification step, answered as
// /verify answers; and the stub behind the protected routes.
#include "server/verify_handler.h"

#include <chrono>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "flow/decision.h"
#include "flow/protected_routes.h"
#include "flow/verification.h"
#include "metrics/metrics.h"
#include "types/types.h"

namespace vek::server {
namespace {

// On every way out of the handler, asks to hear what became of the answer: once it has
// been written (or could not be), the request's duration is observed, writing included,
// and a failed write of the answers that say so is logged.
class AnswerWatch {
 public:
  explicit AnswerWatch(net::ResponseWriter& w) : w_(w) {}
  ~AnswerWatch() {
    w_.OnWritten([start = start_, msg = std::move(failure_msg_)](const Status& written) {
      std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
      metrics::RequestDuration.WithLabelValues({"/verify"}).Observe(d.count());
      if (!written && !msg.empty()) log::Warn(msg, {{"error", written.error().Text()}});
    });
  }
  AnswerWatch(const AnswerWatch&) = delete;
  AnswerWatch& operator=(const AnswerWatch&) = delete;

  // The record logged when the answer cannot be written.
  void LogFailureAs(std::string msg) { failure_msg_ = std::move(msg); }

 private:
  net::ResponseWriter& w_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::string failure_msg_;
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
    AnswerWatch watch(w);
    flow::Decision decision(metrics::kRouteVerify, r);
    if (r.method != "POST") {
      decision.Record("METHOD_NOT_ALLOWED");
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
      watch.LogFailureAs("encode error response failed");
      const auto outcome =
          flow::Outcome::Of(flow::Outcome::Kind::UndecodableBundle, decoded.error().Text());
      decision.Record(flow::CodeOf(flow::Route::Verify, outcome), &outcome);
      flow::WriteAnswer(w, flow::Route::Verify, outcome);
      return;
    }
    const verify::Deps& reqDeps = req.IncludeTimestamps ? with_timestamps : deps;
    flow::Outcome outcome = flow::VerifyBundle(r.ctx, req.Bundle, reqDeps, nonceStore);
    // A chain that verified counts as valid even when the replay record then refuses it.
    CountVerification(outcome.kind == flow::Outcome::Kind::Invalid ? "invalid" : "valid");
    // A refusal by the replay check is that check's answer, not a verdict.
    if (outcome.kind == flow::Outcome::Kind::Valid ||
        outcome.kind == flow::Outcome::Kind::Invalid) {
      watch.LogFailureAs("encode verify result failed");
    }
    decision.Record(flow::CodeOf(flow::Route::Verify, outcome), &outcome, &req.Bundle);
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
