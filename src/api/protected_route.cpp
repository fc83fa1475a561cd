// vek::ProtectedRoute: the service's protected-route decision (flow::ProtectedOutcome) on
// what the host's server knows of a request, answered as the service's wrappers answer.
#include "vek/protected_route.h"

#include "api/answer.h"
#include "api/internal.h"
#include "base/context.h"
#include "flow/protected_routes.h"

namespace vek {

Outcome ProtectedRoute::Check(const ProtectedRequest& request, Answer* out) const {
  if (out == nullptr) return api::Failed(Code::InvalidArgument, "out is null");
  return api::Guarded([&] {
    std::optional<std::string> header;
    if (request.header) header = request.header("X-VEK-Bundle");
    if (header && header->size() > VEK_MAX_BUNDLE_BYTES) {
      return api::Failed(Code::TooLarge, "X-VEK-Bundle is " + std::to_string(header->size()) +
                                             " bytes, more than the " +
                                             std::to_string(VEK_MAX_BUNDLE_BYTES) + " allowed");
    }
    const engine::Engine& e = *verifier_->impl_->engine;
    flow::Outcome outcome = flow::ProtectedOutcome(Context::Background(), header.value_or(""),
                                                   e.Deps(), e.NonceStore());
    api::Capture w;
    flow::WriteAnswer(w, flow::Route::Protected, outcome);
    *out = api::MakeAnswer(flow::Route::Protected, outcome, std::move(w));
    return Outcome();
  });
}

}  // namespace vek
