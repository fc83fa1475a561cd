// The protected-route wrappers: the header's bundle through the shared verification step.
#include "flow/protected_routes.h"

#include "base/encoding.h"
#include "flow/decision.h"
#include "flow/verification.h"
#include "metrics/metrics.h"

namespace vek::flow {
namespace {

// A context key of this module's own: its address is the key.
const char kVerificationContextKey[] = "vek_verification_context";

// `route` names the wrapper in the metrics and the decision records.
net::Handler protect(std::string_view route, verify::Deps deps, nonce::Checker* checker,
                     net::Handler next, bool allowMissing) {
  return [route, deps = std::move(deps), checker, next = std::move(next), allowMissing](
             net::ResponseWriter& w, net::Request& r) {
    Decision decision(route, r);
    std::string_view header = r.headers.Get("X-VEK-Bundle");
    if (header.empty() && allowMissing) return next(w, r);
    types::ChainBundle bundle;  // what the header held, for the decision record
    Outcome outcome = ProtectedOutcome(r.ctx, header, deps, checker, &bundle);
    decision.Record(CodeOf(Route::Protected, outcome), &outcome, &bundle);
    if (outcome.kind != Outcome::Kind::Valid) return WriteAnswer(w, Route::Protected, outcome);
    auto vc =
        std::make_shared<const types::VerificationContext>(std::move(*outcome.verdict.Context));
    r.ctx = withVerificationContext(r.ctx, std::move(vc));
    next(w, r);
  };
}

}  // namespace

Outcome ProtectedOutcome(const Context& ctx, std::string_view header, const verify::Deps& deps,
                         nonce::Checker* checker) {
  return ProtectedOutcome(ctx, header, deps, checker, nullptr);
}

Outcome ProtectedOutcome(const Context& ctx, std::string_view header, const verify::Deps& deps,
                         nonce::Checker* checker, types::ChainBundle* decoded) {
  if (header.empty()) return Outcome::Of(Outcome::Kind::MissingBundle);
  auto bundle = decodeBundle(header);
  if (!bundle) return Outcome::Of(Outcome::Kind::UndecodableBundle, bundle.error().Text());
  Outcome out = VerifyBundle(ctx, *bundle, deps, checker);
  if (decoded != nullptr) *decoded = std::move(*bundle);
  return out;
}

Result<types::ChainBundle> decodeBundle(std::string_view header) {
  auto raw = encoding::Base64URLDecode(header);
  if (!raw) return std::unexpected(raw.error());
  types::ChainBundle b;
  if (auto st = types::DecodeChainBundle(*raw, b); !st) return std::unexpected(st.error());
  return b;
}

Context withVerificationContext(const Context& ctx,
                                std::shared_ptr<const types::VerificationContext> vc) {
  return ctx.WithValue(kVerificationContextKey, std::move(vc));
}

std::shared_ptr<const types::VerificationContext> VerificationContextFrom(const Context& ctx) {
  return std::static_pointer_cast<const types::VerificationContext>(
      ctx.Value(kVerificationContextKey));
}

net::Handler mcpMiddleware(verify::Deps deps, nonce::Checker* checker, net::Handler next,
                           bool allowMissing) {
  return protect(metrics::kRouteMCP, std::move(deps), checker, std::move(next), allowMissing);
}
net::Handler a2aMiddleware(verify::Deps deps, nonce::Checker* checker, net::Handler next,
                           bool allowMissing) {
  return protect(metrics::kRouteA2A, std::move(deps), checker, std::move(next), allowMissing);
}
net::Handler MCPMiddleware(verify::Deps deps, nonce::Checker* checker, net::Handler next) {
  return mcpMiddleware(std::move(deps), checker, std::move(next), false);
}
net::Handler A2AMiddleware(verify::Deps deps, nonce::Checker* checker, net::Handler next) {
  return a2aMiddleware(std::move(deps), checker, std::move(next), false);
}

}  // namespace vek::flow
