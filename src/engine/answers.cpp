// The engine's answers to one request, shared by the service's routes and the library.
#include "base/log.h"
#include "engine/engine.h"
#include "metrics/metrics.h"
#include "types/types.h"

namespace vek::engine {
namespace {

void countVerification(std::string_view result) {
  metrics::Verifications.WithLabelValues({result}).Inc();
}

}  // namespace

flow::Outcome Engine::AnswerVerify(const Context& ctx, const Result<net::BodySource::Body>& body,
                                   net::ResponseWriter& w, types::ChainBundle* bundle_out) const {
  types::VerifyRequest req;
  Status decoded;
  if (!body) {
    decoded = std::unexpected(body.error());
  } else {
    decoded = types::DecodeVerifyRequest(body->data, body->exceeded, req);
  }
  if (!decoded) {
    countVerification("error");
    if (body && body->exceeded) w.CloseAfterResponse();
    auto outcome =
        flow::Outcome::Of(flow::Outcome::Kind::UndecodableBundle, decoded.error().Text());
    flow::WriteAnswer(w, flow::Route::Verify, outcome);
    return outcome;
  }
  const verify::Deps& deps = req.IncludeTimestamps ? deps_with_timestamps_ : deps_;
  flow::Outcome outcome = flow::VerifyBundle(ctx, req.Bundle, deps, nonce_store_.get());
  // A chain that verified counts as valid even when the replay record then refuses it.
  countVerification(outcome.kind == flow::Outcome::Kind::Invalid ? "invalid" : "valid");
  flow::WriteAnswer(w, flow::Route::Verify, outcome);
  if (bundle_out != nullptr) *bundle_out = std::move(req.Bundle);
  return outcome;
}

}  // namespace vek::engine
