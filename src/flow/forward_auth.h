// The forward-auth route: a gateway (nginx auth_request, Envoy ext_authz, Traefik
// ForwardAuth, Caddy forward_auth) asks it whether a request may reach the tool server
// behind the gateway. It verifies the X-VEK-Bundle header's chain as /mcp/ does, binds the
// invocation to the call the gateway names, consumes the jti, and answers 200 with the
// verified facts as headers for the gateway to pass upstream, or a refusal whose code is in
// X-VEK-Error and whose body is a verdict.
//
// Thread-safe: the handler keeps no state; the collaborators are shared and guard their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "flow/binding.h"
#include "flow/verification.h"
#include "net/http.h"
#include "nonce/nonce.h"
#include "verify/chain.h"

namespace vek::flow {

struct ForwardAuthOptions {
  // The route's own path, such as "/authz"; the handler serves it and every path below it.
  std::string path;
  // The called path must equal the invocation's cmd or lie below it.
  bool bind_cmd_to_path = false;
  // The most body bytes read; a longer body is refused.
  std::int64_t max_body_bytes = 1 << 20;
};

// Response headers of an allowed call, every one always sent. Texts are percent-encoded
// UTF-8 (every byte outside "!" to "~", and "%" itself, as %XX); JSON facts are base64url
// without padding.
inline constexpr std::string_view kRootPrincipalHeader = "X-VEK-Root-Principal";
inline constexpr std::string_view kInvokerHeader = "X-VEK-Invoker";
inline constexpr std::string_view kSubjectHeader = "X-VEK-Subject";
inline constexpr std::string_view kJtiHeader = "X-VEK-Jti";
inline constexpr std::string_view kCmdHeader = "X-VEK-Cmd";
inline constexpr std::string_view kToolHeader = "X-VEK-Tool";  // empty: args.tool is no text
inline constexpr std::string_view kSessionIdHeader = "X-VEK-Session-Id";  // empty: none
inline constexpr std::string_view kChainDepthHeader = "X-VEK-Chain-Depth";
inline constexpr std::string_view kArgsHeader = "X-VEK-Args";        // the invocation's args
inline constexpr std::string_view kContextHeader = "X-VEK-Context";  // the verified context
// The code of a refusal.
inline constexpr std::string_view kErrorHeader = "X-VEK-Error";

// Bounds of the facts headers, encoded: a gateway must hold them all in its buffer for the
// authorization answer's head. A chain whose facts exceed them is refused (FACTS_TOO_LARGE).
inline constexpr std::size_t kMaxTextFactBytes = 1024;
inline constexpr std::size_t kMaxJSONFactBytes = 8192;

// Where the gateway names the call, in the order they are read. Every source present must
// name the same call, or the request is refused: a client that adds one of these headers
// itself cannot have another call checked than the one the gateway passes on.
//  - X-Original-Method and X-Original-URI (the nginx convention);
//  - X-Forwarded-Method and X-Forwarded-Uri (Traefik, Caddy);
//  - the path below the route's own, with the request's method and body (Envoy, or a call
//    sent to the route directly).
// The body is read in every case (up to max_body_bytes) and bound when not empty.
net::Handler ForwardAuthHandler(verify::Deps deps, nonce::Checker* checker,
                                ForwardAuthOptions options);

// A text as the facts headers carry it.
std::string PercentEncodeFact(std::string_view s);

// The route's decision once the call is known (the route learns it from the gateway's
// request; the embeddable library, vek/vek.h's vek_authorize, is given it): the bundle of
// the X-VEK-Bundle value `header` (empty: none) verified, its invocation bound to `call`
// before its jti is recorded, and the facts headers of a valid one.
struct ForwardAuthDecision {
  Outcome outcome;
  std::vector<std::pair<std::string_view, std::string>> facts;
};
ForwardAuthDecision DecideForwardAuth(const Context& ctx, std::string_view header, const Call& call,
                                      const BindingOptions& binding, const verify::Deps& deps,
                                      nonce::Checker* checker);
// Writes the route's answer to a decision; returns the verdict it wrote (the refusal's, with
// the code X-VEK-Error carries, or the valid one).
types::VerificationResult WriteForwardAuthAnswer(net::ResponseWriter& w,
                                                 const ForwardAuthDecision& decision);

}  // namespace vek::flow
