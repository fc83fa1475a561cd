// The forward-auth route: the call from the gateway's request, the shared verification
// step with the binding rules run before the jti is recorded, and the route's answers.
#include "flow/forward_auth.h"

#include <algorithm>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "flow/binding.h"
#include "flow/decision.h"
#include "flow/protected_routes.h"
#include "flow/verification.h"
#include "metrics/metrics.h"

namespace vek::flow {
namespace {

using Kind = Outcome::Kind;
using Headers = std::vector<std::pair<std::string_view, std::string>>;

constexpr std::string_view kBindingSuggestion =
    "Send the call the invocation names, or mint an invocation for this call (its cmd, "
    "args.tool and arguments).";

std::string shown(std::string_view s) { return text::Quote(log::CutValue(s)); }

// One place where a gateway may name the call.
struct Source {
  std::string_view name;  // for messages
  std::optional<std::string_view> method;
  std::optional<std::string_view> target;
};

// The one value of a header; a header sent twice names two things and is refused.
Result<std::optional<std::string_view>> single(const net::Headers& h, std::string_view name) {
  auto values = h.Values(name);
  if (values.size() > 1) return Fail(text::Cat("the request carries ", name, " twice"));
  if (values.empty() || values[0].empty()) return std::optional<std::string_view>();
  return std::optional<std::string_view>(values[0]);
}

Result<Source> headerSource(const net::Headers& h, std::string_view method_name,
                            std::string_view uri_name) {
  auto method = single(h, method_name);
  if (!method) return std::unexpected(method.error());
  auto uri = single(h, uri_name);
  if (!uri) return std::unexpected(uri.error());
  return Source{uri_name, *method, *uri};
}

// The call the gateway names: every source present must agree on the target and on the
// method. Sources that name nothing are left out.
struct Learned {
  std::optional<std::string> method;
  std::optional<std::string> target;
};

Status agree(std::optional<std::string>& have, std::string_view& have_from,
             std::optional<std::string_view> value, std::string_view from, std::string_view what) {
  if (!value) return Ok();
  if (have && *have != *value) {
    return Fail(text::Cat("the request names two calls: ", what, " ", shown(*have), " (", have_from,
                          ") and ", shown(*value), " (", from, ")"));
  }
  have = std::string(*value);
  have_from = from;
  return Ok();
}

Result<Learned> learnCall(const net::Request& r, std::string_view route) {
  std::vector<Source> sources;
  for (auto [m, u] : {std::pair{"X-Original-Method", "X-Original-URI"},
                      std::pair{"X-Forwarded-Method", "X-Forwarded-Uri"}}) {
    auto s = headerSource(r.headers, m, u);
    if (!s) return std::unexpected(s.error());
    sources.push_back(*s);
  }
  std::string_view target = r.target;
  if (!target.starts_with(route)) {
    return Fail(text::Cat("the request's target ", shown(target),
                          " does not begin with the route's path as written"));
  }
  // "/authz/mcp" names "/mcp" (Envoy's path_prefix followed by the original path), and
  // "/authz/" names "/"; "/authz" alone names no path.
  std::string_view below = target.substr(route.size());
  if (below.starts_with("/")) {
    sources.push_back(Source{"the path below the route", r.method, below});
  }
  Learned out;
  std::string_view method_from, target_from;
  for (const Source& s : sources) {
    if (auto st = agree(out.target, target_from, s.target, s.name, "target"); !st) {
      return std::unexpected(st.error());
    }
    if (auto st = agree(out.method, method_from, s.method, s.name, "method"); !st) {
      return std::unexpected(st.error());
    }
  }
  return out;
}

std::string jsonFact(const auto& write) {
  std::string out;
  json::Writer w(out);
  write(w);
  return encoding::Base64URLEncode(out);
}

// The facts of a valid outcome as response headers, or the refusal's message when one of
// them exceeds its bound.
Result<Headers> factsHeaders(const Outcome& o) {
  const types::InvocationReceipt& inv = o.facts.Invocation;
  const types::VerificationContext& vc = *o.verdict.Context;
  Headers h;
  h.emplace_back(kRootPrincipalHeader, PercentEncodeFact(vc.RootPrincipal));
  h.emplace_back(kInvokerHeader, PercentEncodeFact(inv.Iss));
  h.emplace_back(kSubjectHeader, PercentEncodeFact(inv.Sub));
  h.emplace_back(kJtiHeader, PercentEncodeFact(inv.Jti));
  h.emplace_back(kCmdHeader, PercentEncodeFact(inv.Cmd));
  // Sent even when empty, so that a gateway copying the headers upstream replaces whatever
  // the client sent under these names.
  auto tool = inv.Args.find("tool");
  const std::string* tool_name = tool == inv.Args.end() ? nullptr : tool->second.AsString();
  h.emplace_back(kToolHeader, tool_name ? PercentEncodeFact(*tool_name) : std::string());
  h.emplace_back(kSessionIdHeader, vc.SessionID ? PercentEncodeFact(*vc.SessionID) : std::string());
  h.emplace_back(kChainDepthHeader, std::to_string(vc.ChainDepth));
  for (const auto& [name, value] : h) {
    if (value.size() > kMaxTextFactBytes) {
      return Fail(text::Cat(name, " would take ", value.size(), " bytes encoded, more than ",
                            kMaxTextFactBytes));
    }
  }
  h.emplace_back(kArgsHeader, jsonFact([&](json::Writer& w) {
                   w.BeginObject();
                   for (const auto& [k, v] : inv.Args) {
                     w.Key(k);
                     w.Write(v);
                   }
                   w.EndObject();
                 }));
  h.emplace_back(kContextHeader, jsonFact([&](json::Writer& w) { types::Write(w, vc); }));
  for (std::size_t i = h.size() - 2; i < h.size(); ++i) {
    if (h[i].second.size() > kMaxJSONFactBytes) {
      return Fail(text::Cat(h[i].first, " would take ", h[i].second.size(),
                            " bytes encoded, more than ", kMaxJSONFactBytes));
    }
  }
  return h;
}

// Every refusal: the code in a header and a verdict as the body. Returns the verdict.
types::VerificationResult refuse(net::ResponseWriter& w, int status,
                                 types::VerificationResult verdict) {
  std::string_view code = verdict.Error ? std::string_view(verdict.Error->Code) : "REFUSED";
  w.Header().Set(kErrorHeader, code);
  if (status == 401) w.Header().Set("WWW-Authenticate", "VEK-Bundle");
  if (status == 503) w.Header().Set("Retry-After", "1");
  std::string body;
  json::Writer jw(body);
  types::Write(jw, verdict);
  net::WriteJSON(w, status, body);
  return verdict;
}

types::VerificationResult refuse(net::ResponseWriter& w, int status, std::string_view code,
                                 std::string message, std::string_view suggestion) {
  return refuse(w, status,
                types::Invalid(std::string(code), std::move(message), std::string(suggestion)));
}

types::VerificationResult allow(net::ResponseWriter& w, const Outcome& o, const Headers& facts) {
  for (const auto& [name, value] : facts) w.Header().Set(name, value);
  std::string body;
  json::Writer jw(body);
  types::Write(jw, o.verdict);
  net::WriteJSON(w, 200, body);
  return o.verdict;
}

// The route's answer to an outcome, and the verdict it wrote. A kind this route does not
// know is refused.
types::VerificationResult answer(net::ResponseWriter& w, const Outcome& o, const Headers& facts) {
  w.Header().Set("Cache-Control", "no-store");
  switch (o.kind) {
    case Kind::Valid:
      return allow(w, o, facts);
    case Kind::Invalid:
      return refuse(w, 403, o.verdict);
    case Kind::Replay:
      return refuse(w, 403, "REPLAY_DETECTED", o.detail,
                    "Generate a new invocation with a unique jti.");
    case Kind::InvocationTooOld:
      return refuse(w, 403, "INVOCATION_TOO_OLD", o.detail,
                    "Mint a new invocation (a fresh jti and iat) and send it at once.");
    case Kind::InvocationFromFuture:
      return refuse(w, 403, "INVOCATION_FROM_FUTURE", o.detail,
                    "Check the invoker's clock, then mint a new invocation and send it at once.");
    case Kind::ReplayRecordUnavailable:
      return refuse(w, 503, "NONCE_STORE_EXHAUSTED", o.detail,
                    "Retry after a short delay — the nonce store is temporarily at capacity.");
    case Kind::MissingJTI:
    case Kind::UndecodableJTI:
      return refuse(w, 403, "INVALID_JTI", "the invocation's jti cannot be recorded",
                    "Invocation receipt JTIs must use the 'inv:' prefix.");
    case Kind::MissingBundle:
      return refuse(w, 401, "MISSING_BUNDLE",
                    "Missing X-VEK-Bundle header — VEK verification is required on this route.",
                    "Send the chain bundle, base64url JSON, in the X-VEK-Bundle header.");
    case Kind::UndecodableBundle:
      return refuse(
          w, 401, "MALFORMED_BUNDLE",
          text::Cat("X-VEK-Bundle header is not valid base64url JSON: ", log::CutValue(o.detail)),
          "Send the bundle as vekctl bundle --header writes it.");
    default:
      return refuse(w, 403, "REFUSED", o.detail.empty() ? "the request is refused" : o.detail,
                    "Send a new invocation.");
  }
}

// The bundle of an X-VEK-Bundle value, or the outcome that refuses it.
std::expected<types::ChainBundle, Outcome> bundleOf(std::string_view header) {
  if (header.empty()) return std::unexpected(Outcome::Of(Kind::MissingBundle));
  auto bundle = decodeBundle(header);
  if (!bundle) return std::unexpected(Outcome::Of(Kind::UndecodableBundle, bundle.error().Text()));
  return std::move(*bundle);
}

// Verifies the bundle, binds its invocation to the call before the jti is recorded, and
// gathers the facts headers of a valid one.
ForwardAuthDecision decide(const Context& ctx, const types::ChainBundle& bundle, const Call& call,
                           const BindingOptions& binding, const verify::Deps& deps,
                           nonce::Checker* checker) {
  ForwardAuthDecision d;
  auto check = [&](const Outcome& o) -> std::optional<types::VerificationResult> {
    if (auto st = BindCall(call, o.facts.Invocation, binding); !st) {
      return types::Invalid(std::string(kBindingMismatch), st.error().Text(),
                            std::string(kBindingSuggestion));
    }
    auto h = factsHeaders(o);
    if (!h) {
      return types::Invalid("FACTS_TOO_LARGE", h.error().Text(),
                            "Keep the invocation's args and the chain's context small enough "
                            "for a gateway's response headers.");
    }
    d.facts = std::move(*h);
    return std::nullopt;
  };
  d.outcome = VerifyBundle(ctx, bundle, deps, checker, check);
  return d;
}

}  // namespace

ForwardAuthDecision DecideForwardAuth(const Context& ctx, std::string_view header, const Call& call,
                                      const BindingOptions& binding, const verify::Deps& deps,
                                      nonce::Checker* checker) {
  auto bundle = bundleOf(header);
  if (!bundle) return {.outcome = std::move(bundle.error()), .facts = {}};
  return decide(ctx, *bundle, call, binding, deps, checker);
}

types::VerificationResult WriteForwardAuthAnswer(net::ResponseWriter& w,
                                                 const ForwardAuthDecision& d) {
  return answer(w, d.outcome, d.facts);
}

std::string PercentEncodeFact(std::string_view s) {
  return text::PercentEncode(s, [](unsigned char c) { return c > 0x20 && c < 0x7f && c != '%'; });
}

net::Handler ForwardAuthHandler(verify::Deps deps, nonce::Checker* checker,
                                ForwardAuthOptions options) {
  return [deps = std::move(deps), checker, options = std::move(options)](net::ResponseWriter& w,
                                                                         net::Request& r) {
    // Every way out sets X-VEK-Error on a refusal: its code, or OK, is the decision.
    // The bundle and the outcome are declared before the recorder, which reads them when it
    // goes.
    Decision decision(metrics::kRouteForwardAuth, r);
    std::optional<types::ChainBundle> bundle;
    std::optional<Outcome> decided;
    struct Recorder {
      ~Recorder() {
        std::string_view code = w.Header().Get(kErrorHeader);
        d.Record(code.empty() ? std::string_view("OK") : code, outcome ? &*outcome : nullptr,
                 bundle ? &*bundle : nullptr);
      }
      Decision& d;
      net::ResponseWriter& w;
      const std::optional<Outcome>& outcome;
      const std::optional<types::ChainBundle>& bundle;
    } recorder{decision, w, decided, bundle};
    w.Header().Set("Cache-Control", "no-store");
    auto decoded = bundleOf(r.headers.Get("X-VEK-Bundle"));
    if (!decoded) return (void)answer(w, decoded.error(), {});
    bundle = std::move(*decoded);
    auto learned = learnCall(r, options.path);
    if (!learned) {
      return (void)refuse(w, 403, kBindingMismatch, learned.error().Text(), kBindingSuggestion);
    }
    auto body = r.ReadBody(options.max_body_bytes);
    if (!body) {
      return (void)refuse(w, 403, kBindingMismatch,
                          text::Cat("the body could not be read: ", body.error().Text()),
                          kBindingSuggestion);
    }
    Call call;
    if (learned->method) call.method = *learned->method;
    if (learned->target) call.target = *learned->target;
    call.body = body->data;
    call.body_cut = body->exceeded;
    BindingOptions binding{.cmd_binds_path = options.bind_cmd_to_path,
                           .max_body_bytes = static_cast<std::size_t>(
                               std::max<std::int64_t>(0, options.max_body_bytes))};
    ForwardAuthDecision d = decide(r.ctx, *bundle, call, binding, deps, checker);
    (void)answer(w, d.outcome, d.facts);  // the verdict written is the library's concern
    decided = std::move(d.outcome);
  };
}

}  // namespace vek::flow
