// The verification step, the replay record's part in it, and the answers of every route.
#include "flow/verification.h"

#include "base/json.h"
#include "base/log.h"
#include "metrics/metrics.h"
#include "receipt/compact.h"

namespace vek::flow {
namespace {

using Kind = Outcome::Kind;

constexpr std::string_view kMissingHeader =
    "Missing X-VEK-Bundle header — VEK verification is required on this route.";

void countNonce(std::string_view result) { metrics::NonceChecks.WithLabelValues({result}).Inc(); }

// Records the jti; on a refusal sets the outcome's kind and detail. A valid outcome stays
// valid when the jti is recorded or no record is kept.
void recordJTI(std::string_view jti, nonce::Checker* checker, Outcome& out) {
  if (checker == nullptr) return;
  if (jti.empty()) {
    countNonce("missing_jti");
    out.kind = Kind::MissingJTI;
    return;
  }
  auto st = checker->Check(jti);
  if (st) {
    countNonce("accepted");
    return;
  }
  out.detail = st.error().Text();
  if (st.error().Is(nonce::ErrReplayDetected)) {
    countNonce("replay");
    log::Warn("nonce replay detected", {{"jti", jti}});
    out.kind = Kind::Replay;
  } else {
    countNonce("exhausted");
    out.kind = Kind::ReplayRecordUnavailable;
  }
}

void writeVerdict(net::ResponseWriter& w, int status, const types::VerificationResult& verdict) {
  std::string body;
  body.reserve(1024);
  json::Writer jw(body);
  types::Write(jw, verdict);
  net::WriteJSON(w, status, body);
}

// A refusal with a code: a map-shaped body, so its members are in ascending order.
void writeRefusal(net::ResponseWriter& w, int status, std::string_view detail,
                  std::string_view error, std::string_view suggestion) {
  std::string body;
  json::Writer jw(body);
  jw.BeginObject();
  jw.Key("detail");
  jw.String(detail);
  jw.Key("error");
  jw.String(error);
  jw.Key("suggestion");
  jw.String(suggestion);
  jw.EndObject();
  net::WriteJSON(w, status, body);
}

}  // namespace

Outcome VerifyBundle(const Context& ctx, const types::ChainBundle& bundle, const verify::Deps& deps,
                     nonce::Checker* checker) {
  return VerifyBundle(ctx, bundle, deps, checker, CallCheck());
}

Outcome VerifyBundle(const Context& ctx, const types::ChainBundle& bundle, const verify::Deps& deps,
                     nonce::Checker* checker, const CallCheck& check) {
  // The verdict is built in place: a valid one carries the whole verified context.
  Outcome out;
  out.verdict = verify::Chain(ctx, bundle, deps, &out.facts);
  if (!out.verdict.Valid) {
    out.kind = Kind::Invalid;
    return out;
  }
  if (check) {
    if (auto refusal = check(out); refusal) {
      out.kind = Kind::Invalid;
      out.verdict = std::move(*refusal);
      return out;
    }
  }
  // The jti Chain decoded on the way is the one the invocation's payload carries: no
  // second decoding.
  recordJTI(out.facts.Invocation.Jti, checker, out);
  return out;
}

void WriteAnswer(net::ResponseWriter& w, Route route, const Outcome& outcome) {
  switch (outcome.kind) {
    case Kind::Valid:
      if (route == Route::Verify) writeVerdict(w, 200, outcome.verdict);
      return;
    case Kind::Invalid:
      writeVerdict(w, route == Route::Verify ? 200 : 403, outcome.verdict);
      return;
    case Kind::Replay:
      writeRefusal(w, 409, outcome.detail, "REPLAY_DETECTED",
                   "Generate a new invocation with a unique jti.");
      return;
    case Kind::ReplayRecordUnavailable:
      writeRefusal(w, 503, outcome.detail, "NONCE_STORE_EXHAUSTED",
                   "Retry after a short delay — the nonce store is temporarily at capacity.");
      return;
    case Kind::MissingJTI:
      net::WritePlainError(w, 400,
                           "{\"error\":\"invocation must include a jti for replay protection\"}");
      return;
    case Kind::UndecodableJTI:
      net::WritePlainError(w, 400, "{\"error\":\"cannot decode invocation JTI\"}");
      return;
    case Kind::UndecodableBundle:
      if (route == Route::Verify) {
        net::WriteJSON(w, 400, net::ErrorJSON(outcome.detail));
      } else {
        net::WritePlainError(w, 400,
                             "{\"error\":\"X-VEK-Bundle header is not valid base64url JSON\"}");
      }
      return;
    case Kind::MissingBundle:
      net::WriteJSON(w, 401, net::ErrorJSON(kMissingHeader));
      return;
  }
}

bool CheckNonceReplay(net::ResponseWriter& w, std::string_view invocation,
                      nonce::Checker* checker) {
  if (checker == nullptr) return false;
  auto jti = receipt::decodeInvocationJTI(invocation);
  if (!jti) {
    countNonce("decode_error");
    WriteAnswer(w, Route::Verify, Outcome::Of(Kind::UndecodableJTI));
    return true;
  }
  return CheckNonceReplayJTI(w, *jti, checker);
}

bool CheckNonceReplayJTI(net::ResponseWriter& w, std::string_view jti, nonce::Checker* checker) {
  Outcome out;
  recordJTI(jti, checker, out);
  if (out.kind == Kind::Valid) return false;
  WriteAnswer(w, Route::Verify, out);
  return true;
}

}  // namespace vek::flow
