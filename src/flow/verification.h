// One verification of a bundle as the routes see it: the chain verifier's verdict and,
// for a valid chain, the replay record's say on the invocation's jti, as one typed
// outcome. /verify and the protected routes produce their outcome with VerifyBundle and
// answer it with WriteAnswer, so the flow and every answer it can give live here.
//
// Thread-safe: nothing here keeps state; the collaborators are shared and guard their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "net/http.h"
#include "nonce/nonce.h"
#include "types/types.h"
#include "verify/chain.h"

namespace vek::flow {

// What a verification request came to.
struct Outcome {
  enum class Kind {
    Valid,    // the chain holds; its jti is recorded (or no record is kept)
    Invalid,  // the chain does not hold (or not for this call); the verdict says why
    Replay,   // the chain holds, but its jti was used before
    ReplayRecordUnavailable,  // the replay record could not decide (full, or unreachable)
    MissingJTI,               // the invocation carries no jti to record
    UndecodableJTI,           // the invocation's jti could not be read
    UndecodableBundle,        // the request's bundle could not be read
    MissingBundle,            // a protected route's request carries no bundle
  };
  // An outcome reached without the chain verifier (a bundle or a jti that could not be
  // had); `text` becomes the detail.
  static Outcome Of(Kind k, std::string text = {}) {
    Outcome o;
    o.kind = k;
    o.detail = std::move(text);
    return o;
  }

  Kind kind = Kind::Valid;
  // The chain verifier's verdict when VerifyBundle made the outcome; for the replay kinds,
  // the valid verdict that the replay record overruled.
  types::VerificationResult verdict;
  // UndecodableBundle: the decoder's text; Replay and ReplayRecordUnavailable: the replay
  // record's.
  std::string detail;
  // When the chain verified: the invocation's claims and the chain's expiry.
  verify::Facts facts;
};

// Verifies the chain and, when it is valid, records the invocation's jti with `checker`
// (none: no record is kept). A jti is consumed only by a chain that verified, so a
// rejected bundle never uses up its invocation.
Outcome VerifyBundle(const Context& ctx, const types::ChainBundle& bundle, const verify::Deps& deps,
                     nonce::Checker* checker);

// A route's own check of a valid chain against the request it came with, run before the
// jti is recorded so that a refused request leaves its invocation unused: nullopt to go on,
// else the refusal as an invalid verdict (the outcome is then Invalid with that verdict).
using CallCheck = std::function<std::optional<types::VerificationResult>(const Outcome&)>;
Outcome VerifyBundle(const Context& ctx, const types::ChainBundle& bundle, const verify::Deps& deps,
                     nonce::Checker* checker, const CallCheck& check);

// Where an outcome is answered. /verify answers every outcome itself, a verdict with 200
// whether valid or not. A protected route refuses an invalid chain with 403 and a missing
// or unreadable bundle header in its own words, and leaves a valid outcome to the handler
// behind it.
enum class Route { Verify, Protected };

// Writes the answer `route` gives for `outcome`; a valid outcome on a protected route
// writes nothing.
void WriteAnswer(net::ResponseWriter& w, Route route, const Outcome& outcome);

// The replay check on its own, for callers that verified the chain themselves. Each
// returns true when it has answered the request with a refusal (400, 409 or 503) and the
// caller must stop, false when the caller goes on (the jti was recorded, or `checker` is
// null).
bool CheckNonceReplay(net::ResponseWriter& w, std::string_view invocation, nonce::Checker* checker);
// The same for a jti already decoded from the invocation (Chain gives it for a valid one).
bool CheckNonceReplayJTI(net::ResponseWriter& w, std::string_view jti, nonce::Checker* checker);

}  // namespace vek::flow
