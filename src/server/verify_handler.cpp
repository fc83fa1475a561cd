// POST /verify: the body's bundle through the shared verification step, answered as
// /verify answers; and the stub behind the protected routes.
#include "server/verify_handler.h"

#include <chrono>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "flow/decision.h"
#include "flow/protected_routes.h"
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

}  // namespace

net::Handler verifyHandler(const engine::Engine& engine) {
  return [&engine](net::ResponseWriter& w, net::Request& r) {
    AnswerWatch watch(w);
    flow::Decision decision(metrics::kRouteVerify, r);
    if (r.method != "POST") {
      decision.Record("METHOD_NOT_ALLOWED");
      net::WritePlainError(w, 405, "method not allowed");
      return;
    }
    types::ChainBundle bundle;  // what the body held, for the decision record
    flow::Outcome outcome =
        engine.AnswerVerify(r.ctx, r.ReadBody(engine.MaxBodyBytes()), w, &bundle);
    decision.Record(flow::CodeOf(flow::Route::Verify, outcome), &outcome, &bundle);
    // A refusal by the replay check is that check's answer, not a verdict.
    if (outcome.kind == flow::Outcome::Kind::UndecodableBundle) {
      watch.LogFailureAs("encode error response failed");
    } else if (outcome.kind == flow::Outcome::Kind::Valid ||
               outcome.kind == flow::Outcome::Kind::Invalid) {
      watch.LogFailureAs("encode verify result failed");
    }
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
