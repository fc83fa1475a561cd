// Counting, timing and recording the decisions of the verifying routes.
#include "flow/decision.h"

#include <atomic>
#include <string>

#include "base/log.h"
#include "metrics/metrics.h"
#include "net/hostport.h"
#include "receipt/compact.h"

namespace vek::flow {
namespace {

using Kind = Outcome::Kind;

// Written once, before serving; read by every request.
DecisionOptions g_options;
std::atomic<bool> g_log{false};

std::string_view clientAddress(const net::Request& r) {
  if (g_options.client_address) return g_options.client_address(r);
  auto parts = net::SplitHostPort(r.remote_addr);
  return parts ? parts->host : std::string_view(r.remote_addr);
}

// What a record says about the chain.
struct Facts {
  std::string root, invoker, jti, cmd;
  std::int64_t depth = 0;
};

// From the verified chain when there is one; otherwise what the bundle's receipts claim,
// as far as they decode.
Facts factsOf(const Outcome* outcome, const types::ChainBundle* bundle) {
  Facts f;
  if (outcome != nullptr && !outcome->facts.Invocation.Jti.empty()) {
    const auto& inv = outcome->facts.Invocation;
    f.invoker = inv.Iss;
    f.jti = inv.Jti;
    f.cmd = inv.Cmd;
    if (outcome->verdict.Context) {
      f.root = outcome->verdict.Context->RootPrincipal;
      f.depth = outcome->verdict.Context->ChainDepth;
    }
  }
  if (bundle == nullptr) return f;
  if (f.depth == 0) f.depth = static_cast<std::int64_t>(bundle->Receipts.size());
  if (f.jti.empty() && !bundle->Invocation.empty()) {
    types::InvocationReceipt inv;
    if (receipt::decodeJWTPayload(bundle->Invocation, inv)) {
      f.invoker = std::move(inv.Iss);
      f.jti = std::move(inv.Jti);
      f.cmd = std::move(inv.Cmd);
    }
  }
  if (f.root.empty() && !bundle->Receipts.empty()) {
    types::DelegationReceipt root;
    if (receipt::decodeJWTPayload(bundle->Receipts.front(), root)) f.root = std::move(root.Iss);
  }
  return f;
}

}  // namespace

void ConfigureDecisions(DecisionOptions options) {
  g_options = std::move(options);
  g_log.store(g_options.log, std::memory_order_release);
}

std::string_view CodeOf(Route route, const Outcome& o) {
  switch (o.kind) {
    case Kind::Valid:
      return "OK";
    case Kind::Invalid:
      return o.verdict.Error ? std::string_view(o.verdict.Error->Code) : "REFUSED";
    case Kind::Replay:
      return "REPLAY_DETECTED";
    case Kind::InvocationTooOld:
      return "INVOCATION_TOO_OLD";
    case Kind::InvocationFromFuture:
      return "INVOCATION_FROM_FUTURE";
    case Kind::ReplayRecordUnavailable:
      return "NONCE_STORE_EXHAUSTED";
    case Kind::MissingJTI:
      return "MISSING_JTI";
    case Kind::UndecodableJTI:
      return "INVALID_JTI";
    case Kind::UndecodableBundle:
      return route == Route::Verify ? "MALFORMED_REQUEST" : "MALFORMED_BUNDLE";
    case Kind::MissingBundle:
      return "MISSING_BUNDLE";
  }
  return "OTHER";
}

Decision::Decision(std::string_view route, const net::Request& request)
    : route_(route), request_(request), start_(std::chrono::steady_clock::now()) {}

void Decision::Record(std::string_view code, const Outcome* outcome,
                      const types::ChainBundle* bundle) {
  if (recorded_) return;
  recorded_ = true;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
  const std::string_view counted = metrics::OutcomeCode(code);
  metrics::Outcomes.WithLabelValues({route_, counted}).Inc();
  metrics::RouteDuration.WithLabelValues({route_}).Observe(took.count());
  if (!g_log.load(std::memory_order_acquire)) return;
  const Facts f = factsOf(outcome, bundle);
  // Switched on by its own setting: written whatever LOG_LEVEL lets through.
  log::Default()->Write(log::Level::Info, "decision",
                        {{"route", route_},
                         {"code", code},
                         {"root", f.root},
                         {"invoker", f.invoker},
                         {"jti", f.jti},
                         {"cmd", f.cmd},
                         {"depth", f.depth},
                         {"duration", took},
                         {"ip", clientAddress(request_)}});
}

}  // namespace vek::flow
