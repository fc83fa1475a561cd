// The service's protected routes (/mcp/, /a2a/) for your own server, whatever its HTTP
// framework: give Check what your server knows of a request, and it answers either "go
// ahead" (the chain in the request's X-VEK-Bundle header verified and its invocation was
// recorded) with the verified facts, or the refusal to write back, exactly as the service's
// routes answer it (401 without a bundle, 400 for one that cannot be decoded, 403 with the
// verdict for a chain that does not verify, 409 for a replay, 503 when the replay record
// cannot decide).
//
//   vek::ProtectedRoute route(*verifier);
//   vek::Answer answer;
//   vek::Outcome checked = route.Check({.header = [&](std::string_view name) {
//                                         return request.header(name); }}, &answer);
//   if (!checked.Ok()) { /* 500: checked.Message() */ }
//   else if (answer.Allowed) { /* serve it; answer.Facts holds the verified facts */ }
//   else { /* write answer.HttpStatus, answer.Headers and answer.Body */ }
//
// Thread-safe as the Verifier is; Check blocks as Verifier::Verify does. Needs C++17
// (the designated initializer above is C++20).
#ifndef VEK_PROTECTED_ROUTE_H_
#define VEK_PROTECTED_ROUTE_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vek/vek.h"
#include "vek/verifier.h"

namespace vek {

// What the route is told of a request.
struct ProtectedRequest {
  // The first value of a request header, looked up by name without regard to letter case
  // (as HTTP names are compared); nullopt when the request has no such header. Only
  // X-VEK-Bundle is looked up.
  std::function<std::optional<std::string>(std::string_view name)> header;
  // The request's method, path (as received, with its query) and body. The service's
  // protected routes do not bind them to the invocation; Verifier::Authorize does, by the
  // forward-auth route's rules.
  std::string_view method;
  std::string_view path;
  std::string_view body;
};

class VEK_EXPORT ProtectedRoute {
 public:
  // `verifier` must outlive the route.
  explicit ProtectedRoute(Verifier& verifier) : verifier_(&verifier) {}

  // The route's decision for `request` in *out. A bundle header longer than
  // VEK_MAX_BUNDLE_BYTES is refused with Code::TooLarge, as the service refuses such a
  // header before any route sees it.
  Outcome Check(const ProtectedRequest& request, Answer* out) const;

 private:
  Verifier* verifier_;
};

}  // namespace vek

#endif  // VEK_PROTECTED_ROUTE_H_
