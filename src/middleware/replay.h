// The replay check shared by /verify and the protected routes, and the wrappers that put
// chain verification in front of another handler (/mcp/ and /a2a/). Other servers that
// embed the verifier can use these wrappers as they are.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "nonce/nonce.h"
#include "types/types.h"
#include "verify/chain.h"

namespace vek::middleware {

// Records the invocation's jti with the checker. Returns true when it has answered the
// request itself (a replay: 409; an undecodable or missing jti: 400; a store that could
// not decide: 503) and the caller must stop; false when the caller goes on (the jti was
// accepted, or no checker is configured).
bool CheckNonceReplay(net::ResponseWriter& w, std::string_view invocation, nonce::Checker* checker);
// The same for a jti already decoded from the invocation (by the chain verifier, whose
// decoding of a valid invocation gives the same jti): no second decoding.
bool CheckNonceReplayJTI(net::ResponseWriter& w, std::string_view jti, nonce::Checker* checker);

// The payload's jti (possibly empty) of a compact JWS text; the signature is not checked.
Result<std::string> decodeInvocationJTI(std::string_view compact);
// The X-VEK-Bundle header value: base64url without padding, then a ChainBundle.
Result<types::ChainBundle> decodeBundle(std::string_view header);

// The verified context travels with the request's context.
Context withVerificationContext(const Context& ctx,
                                std::shared_ptr<const types::VerificationContext> vc);
// The verified context of a request that passed a wrapper, or null.
std::shared_ptr<const types::VerificationContext> VerificationContextFrom(const Context& ctx);

// Verify the X-VEK-Bundle header, check the replay, attach the context, call next.
// The verifier's collaborators in deps must outlive the handlers.
net::Handler MCPMiddleware(verify::Deps deps, nonce::Checker* checker, net::Handler next);
net::Handler A2AMiddleware(verify::Deps deps, nonce::Checker* checker, net::Handler next);
// The same, passing requests without the header through unchecked.
net::Handler mcpMiddleware(verify::Deps deps, nonce::Checker* checker, net::Handler next,
                           bool allowMissing);
net::Handler a2aMiddleware(verify::Deps deps, nonce::Checker* checker, net::Handler next,
                           bool allowMissing);

// The import path of this package, named by the verifier stub's answer.
inline constexpr std::string_view kImportPath = "middleware/replay.h";

}  // namespace vek::middleware
