// Verifier::Authorize: the call as the host knows it, checked and bounded, then the
// forward-auth route's own decision and answer (flow::DecideForwardAuth).
#include <optional>
#include <string>

#include "api/answer.h"
#include "api/internal.h"
#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "flow/binding.h"
#include "flow/forward_auth.h"
#include "vek/verifier.h"

namespace vek {
namespace {

using api::Failed;

// A text field of the call: within its limit and UTF-8.
std::optional<Outcome> checkText(std::string_view name, std::optional<std::string_view> value,
                                 std::size_t limit) {
  if (!value) return std::nullopt;
  if (value->size() > limit) {
    return Failed(Code::TooLarge, text::Cat(name, " is ", value->size(), " bytes, more than the ",
                                            limit, " allowed"));
  }
  if (!text::IsValidUtf8(*value))
    return Failed(Code::InvalidArgument, text::Cat(name, " is not valid UTF-8"));
  return std::nullopt;
}

std::optional<Outcome> checkCall(const Call& call) {
  if (call.Bundle.size() > VEK_MAX_BUNDLE_BYTES) {
    return Failed(Code::TooLarge,
                  text::Cat("bundle is ", call.Bundle.size(), " bytes, more than the ",
                            VEK_MAX_BUNDLE_BYTES, " allowed"));
  }
  for (auto [name, value] :
       {std::pair{"method", call.Method}, std::pair{"path", call.Path},
        std::pair{"tool", call.Tool}, std::pair{"arguments", call.Arguments}}) {
    if (auto refused = checkText(name, value, VEK_MAX_CALL_FIELD_BYTES)) return refused;
  }
  if (call.Tool && call.Body) {
    return Failed(Code::InvalidArgument,
                  "give the call's body or its tool and arguments, not both");
  }
  if (call.Arguments && !call.Tool) {
    return Failed(Code::InvalidArgument, "arguments are given without the tool they are for");
  }
  if (call.Arguments) {
    json::Reader r(*call.Arguments);
    if (r.Peek() != json::Reader::Token::Object || !r.Skip() || !r.AtEnd()) {
      return Failed(Code::InvalidArgument, "arguments is not one JSON object");
    }
  }
  return std::nullopt;
}

// The tools/call the host parsed, as the JSON-RPC body that carries it, so that the route's
// rules for such a body bind it.
std::string toolsCallBody(std::string_view tool, std::optional<std::string_view> arguments) {
  std::string body = R"({"jsonrpc":"2.0","id":0,"method":"tools/call","params":{"name":)";
  json::AppendString(body, tool);
  if (arguments) body.append(R"(,"arguments":)").append(*arguments);
  body.append("}}");
  return body;
}

}  // namespace

Outcome Verifier::Authorize(const Call& call, Answer* out) {
  if (out == nullptr) return Failed(Code::InvalidArgument, "out is null");
  return api::Guarded([&] {
    if (auto refused = checkCall(call)) return *refused;
    const engine::Engine& e = *impl_->engine;
    const std::size_t limit = static_cast<std::size_t>(e.MaxBodyBytes());
    std::string synthesized;
    std::string_view body = call.Body.value_or(std::string_view());
    if (call.Tool) body = synthesized = toolsCallBody(*call.Tool, call.Arguments);

    flow::Call bound;
    bound.method = call.Method.value_or(std::string_view());
    bound.target = call.Path;
    // Cut where the route stops reading: a longer body is refused as the route refuses it.
    bound.body = body.substr(0, std::min(limit, body.size()));
    bound.body_cut = body.size() > limit;
    flow::BindingOptions binding{.cmd_binds_path = e.Config().ForwardAuthBindCmd,
                                 .max_body_bytes = limit};
    flow::ForwardAuthDecision decision = flow::DecideForwardAuth(
        Context::Background(), call.Bundle, bound, binding, e.Deps(), e.NonceStore());
    api::Capture w;
    types::VerificationResult written = flow::WriteForwardAuthAnswer(w, decision);
    *out = api::MakeForwardAuthAnswer(decision.outcome, written, std::move(w));
    return Outcome();
  });
}

}  // namespace vek
