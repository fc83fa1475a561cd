// The wrappers that put chain verification in front of another handler: a request must
// carry its bundle in the X-VEK-Bundle header, and reaches the handler only when the chain
// verifies and its jti is new, with the verified context attached. The service mounts them
// on /mcp/ and /a2a/; other servers use their framework-neutral form, vek/protected_route.h.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "flow/verification.h"
#include "net/http.h"
#include "nonce/nonce.h"
#include "types/types.h"
#include "verify/chain.h"

namespace vek::flow {

// The X-VEK-Bundle header value: base64url without padding, then a ChainBundle.
Result<types::ChainBundle> decodeBundle(std::string_view header);

// The verified context travels with the request's context.
Context withVerificationContext(const Context& ctx,
                                std::shared_ptr<const types::VerificationContext> vc);
// The verified context of a request that passed a wrapper, or null.
std::shared_ptr<const types::VerificationContext> VerificationContextFrom(const Context& ctx);

// What a protected route decides for a request whose X-VEK-Bundle value is `header` (empty:
// the request carries none): the outcome the wrappers answer with WriteAnswer on
// Route::Protected, or pass on when it is valid. The embeddable library's protected route
// (vek/protected_route.h) decides with the same call.
Outcome ProtectedOutcome(const Context& ctx, std::string_view header, const verify::Deps& deps,
                         nonce::Checker* checker);
// The same, handing back in `decoded` (when not null) the bundle the header held, if it
// decoded.
Outcome ProtectedOutcome(const Context& ctx, std::string_view header, const verify::Deps& deps,
                         nonce::Checker* checker, types::ChainBundle* decoded);

// Verify the X-VEK-Bundle header, check the replay, attach the context, call next.
// The verifier's collaborators in deps must outlive the handlers.
net::Handler MCPMiddleware(verify::Deps deps, nonce::Checker* checker, net::Handler next);
net::Handler A2AMiddleware(verify::Deps deps, nonce::Checker* checker, net::Handler next);
// The same, passing requests without the header through unchecked when allowMissing.
net::Handler mcpMiddleware(verify::Deps deps, nonce::Checker* checker, net::Handler next,
                           bool allowMissing);
net::Handler a2aMiddleware(verify::Deps deps, nonce::Checker* checker, net::Handler next,
                           bool allowMissing);

// Where the wrappers are published for other servers: the installed header of their
// framework-neutral form. The verifier stub's answer names it.
inline constexpr std::string_view kImportPath = "vek/protected_route.h";

}  // namespace vek::flow
