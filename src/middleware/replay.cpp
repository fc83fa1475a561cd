#include "middleware/replay.h"

#include <array>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "metrics/metrics.h"
#include "receipt/compact.h"

namespace vek::middleware {
namespace {

constexpr std::string_view kMissingHeader =
    "Missing X-VEK-Bundle header — VEK verification is required on this route.";

void CountNonce(std::string_view result) { metrics::NonceChecks.WithLabelValues({result}).Inc(); }

// A map-shaped refusal body: members in ascending order of their names.
std::string RefusalBody(std::string_view detail, std::string_view error,
                        std::string_view suggestion) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("detail");
  w.String(detail);
  w.Key("error");
  w.String(error);
  w.Key("suggestion");
  w.String(suggestion);
  w.EndObject();
  return out;
}

// A context key of this package's own: its address is the key.
const char kVerificationContextKey[] = "vek_verification_context";

net::Handler Wrap(verify::Deps deps, nonce::Checker* checker, net::Handler next,
                  bool allowMissing) {
  return [deps = std::move(deps), checker, next = std::move(next), allowMissing](
             net::ResponseWriter& w, net::Request& r) {
    std::string_view header = r.headers.Get("X-VEK-Bundle");
    if (header.empty()) {
      if (allowMissing) return next(w, r);
      std::string body;
      json::Writer jw(body);
      jw.BeginObject();
      jw.Key("error");
      jw.String(kMissingHeader);
      jw.EndObject();
      return net::WriteJSON(w, 401, body);
    }
    auto bundle = decodeBundle(header);
    if (!bundle) {
      return net::WritePlainError(
          w, 400, "{\"error\":\"X-VEK-Bundle header is not valid base64url JSON\"}");
    }
    std::string jti;
    types::VerificationResult result = verify::Chain(r.ctx, *bundle, deps, &jti);
    if (!result.Valid) {
      std::string body;
      json::Writer jw(body);
      types::Write(jw, result);
      return net::WriteJSON(w, 403, body);
    }
    if (CheckNonceReplayJTI(w, jti, checker)) return;
    auto vc = std::make_shared<const types::VerificationContext>(std::move(*result.Context));
    r.ctx = withVerificationContext(r.ctx, std::move(vc));
    next(w, r);
  };
}

}  // namespace

Result<std::string> decodeInvocationJTI(std::string_view compact) {
  return receipt::decodeInvocationJTI(compact);
}

Result<types::ChainBundle> decodeBundle(std::string_view header) {
  auto raw = encoding::Base64URLDecode(header);
  if (!raw) return std::unexpected(raw.error());
  types::ChainBundle b;
  if (auto st = types::DecodeChainBundle(*raw, b); !st) return std::unexpected(st.error());
  return b;
}

bool CheckNonceReplay(net::ResponseWriter& w, std::string_view invocation,
                      nonce::Checker* checker) {
  if (checker == nullptr) return false;
  auto jti = decodeInvocationJTI(invocation);
  if (!jti) {
    CountNonce("decode_error");
    net::WritePlainError(w, 400, "{\"error\":\"cannot decode invocation JTI\"}");
    return true;
  }
  return CheckNonceReplayJTI(w, *jti, checker);
}

bool CheckNonceReplayJTI(net::ResponseWriter& w, std::string_view jti, nonce::Checker* checker) {
  if (checker == nullptr) return false;
  if (jti.empty()) {
    CountNonce("missing_jti");
    net::WritePlainError(w, 400,
                         "{\"error\":\"invocation must include a jti for replay protection\"}");
    return true;
  }
  auto st = checker->Check(jti);
  if (st) {
    CountNonce("accepted");
    return false;
  }
  w.Header().Set("Content-Type", "application/json");
  if (st.error().Is(nonce::ErrReplayDetected)) {
    CountNonce("replay");
    log::Warn("nonce replay detected", {{"jti", jti}});
    net::WriteJSON(w, 409,
                   RefusalBody(st.error().Text(), "REPLAY_DETECTED",
                               "Generate a new invocation with a unique jti."));
  } else {
    CountNonce("exhausted");
    net::WriteJSON(w, 503,
                   RefusalBody(st.error().Text(), "NONCE_STORE_EXHAUSTED",
                               "Retry after a short delay — the nonce store is temporarily at "
                               "capacity."));
  }
  return true;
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
  return Wrap(std::move(deps), checker, std::move(next), allowMissing);
}
net::Handler a2aMiddleware(verify::Deps deps, nonce::Checker* checker, net::Handler next,
                           bool allowMissing) {
  return Wrap(std::move(deps), checker, std::move(next), allowMissing);
}
net::Handler MCPMiddleware(verify::Deps deps, nonce::Checker* checker, net::Handler next) {
  return mcpMiddleware(std::move(deps), checker, std::move(next), false);
}
net::Handler A2AMiddleware(verify::Deps deps, nonce::Checker* checker, net::Handler next) {
  return a2aMiddleware(std::move(deps), checker, std::move(next), false);
}

}  // namespace vek::middleware
