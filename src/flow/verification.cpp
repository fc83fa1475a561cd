// The verification step, the replay record's part in it, and the answers of every route.
#include "flow/verification.h"

#include <chrono>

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

// Records the jti of a valid chain's invocation; on a refusal sets the outcome's kind and
// detail. A valid outcome stays valid when the jti is recorded or no record is kept.
void recordJTI(const verify::Facts& facts, nonce::Checker* checker, Outcome& out) {
  if (checker == nullptr) return;
  const std::string& jti = facts.Invocation.Jti;
  if (jti.empty()) {
    countNonce("missing_jti");
    out.kind = Kind::MissingJTI;
    return;
  }
  // The second the chain was judged at: its expiry, the invocation's age and the record's
  // memory on one clock.
  auto st = checker->Check(
      {.jti = jti, .now = facts.Now, .issued_at = facts.Invocation.Iat, .expires = facts.Expires});
  if (st) {
    countNonce("accepted");
    return;
  }
  out.detail = st.error().Text();
  if (st.error().Is(nonce::ErrReplayDetected)) {
    countNonce("replay");
    log::Warn("nonce replay detected", {{"jti", jti}});
    out.kind = Kind::Replay;
  } else if (st.error().Is(nonce::ErrInvocationTooOld)) {
    countNonce("too_old");
    out.kind = Kind::InvocationTooOld;
  } else if (st.error().Is(nonce::ErrInvocationFromFuture)) {
    countNonce("from_future");
    out.kind = Kind::InvocationFromFuture;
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
  recordJTI(out.facts, checker, out);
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
    case Kind::InvocationTooOld:
      writeRefusal(w, 409, outcome.detail, "INVOCATION_TOO_OLD",
                   "Mint a new invocation (a fresh jti and iat) and send it at once.");
      return;
    case Kind::InvocationFromFuture:
      writeRefusal(w, 409, outcome.detail, "INVOCATION_FROM_FUTURE",
                   "Check the invoker's clock, then mint a new invocation and send it at once.");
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
  verify::Facts facts;
  // An iat that cannot be read counts as none, which is refused as too old.
  if (!receipt::decodeJWTPayload(invocation, facts.Invocation)) facts.Invocation.Iat = 0;
  facts.Invocation.Jti = std::move(*jti);
  facts.Now =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return CheckNonceReplayFacts(w, facts, checker);
}

bool CheckNonceReplayFacts(net::ResponseWriter& w, const verify::Facts& facts,
                           nonce::Checker* checker) {
  Outcome out;
  recordJTI(facts, checker, out);
  if (out.kind == Kind::Valid) return false;
  WriteAnswer(w, Route::Verify, out);
  return true;
}

}  // namespace vek::flow
