// The public answer: the bytes a route wrote, and the typed summary of its outcome.
#include "api/answer.h"

#include "base/json.h"
#include "flow/decision.h"
#include "types/types.h"

namespace vek::api {
namespace {

using Kind = flow::Outcome::Kind;

// The refusal's code: the one the decision records and the metrics count.
std::string codeOf(flow::Route route, const flow::Outcome& outcome) {
  if (outcome.kind == Kind::Valid) return {};
  return std::string(flow::CodeOf(route, outcome));
}

std::string messageOf(const flow::Outcome& outcome, const Capture& written) {
  switch (outcome.kind) {
    case Kind::Valid:
      return {};
    case Kind::Invalid:
      return outcome.verdict.Error ? outcome.verdict.Error->Message : std::string();
    case Kind::Replay:
    case Kind::InvocationTooOld:
    case Kind::InvocationFromFuture:
    case Kind::ReplayRecordUnavailable:
    case Kind::UndecodableBundle:
      if (!outcome.detail.empty()) return outcome.detail;
      break;
    default:
      break;
  }
  // The refusals whose text is their body: without the line feed.
  std::string text = written.body;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

VerifiedFacts factsOf(const flow::Outcome& outcome) {
  const types::InvocationReceipt& inv = outcome.facts.Invocation;
  VerifiedFacts f;
  f.Jti = inv.Jti;
  f.Invoker = inv.Iss;
  f.Subject = inv.Sub;
  f.Cmd = inv.Cmd;
  if (auto it = inv.Args.find("tool"); it != inv.Args.end()) {
    if (const std::string* tool = it->second.AsString()) f.Tool = *tool;
  }
  f.ToolServer = inv.ToolServer;
  json::Writer args(f.ArgsJSON);
  args.Write(json::Value{inv.Args});
  f.Expires = outcome.facts.Expires;
  if (const auto& ctx = outcome.verdict.Context) {
    f.RootPrincipal = ctx->RootPrincipal;
    f.SessionID = ctx->SessionID;
    f.ChainDepth = ctx->ChainDepth;
    json::Writer cw(f.ContextJSON);
    types::Write(cw, *ctx);
  }
  return f;
}

}  // namespace

void Capture::WriteHeader(int code) {
  if (status != 0) return;
  status = code;
  sent = live_;
}

vek::Status Capture::Write(std::string_view data) {
  if (status == 0) WriteHeader(200);
  body.append(data);
  return Ok();
}

std::string FactsJSON(const VerifiedFacts& f) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("jti");
  w.String(f.Jti);
  w.Key("invoker");
  w.String(f.Invoker);
  w.Key("subject");
  w.String(f.Subject);
  w.Key("cmd");
  w.String(f.Cmd);
  w.Key("tool");
  if (f.Tool) {
    w.String(*f.Tool);
  } else {
    w.Null();
  }
  w.Key("tool_server");
  w.String(f.ToolServer);
  w.Key("args");
  w.Raw(f.ArgsJSON);
  w.Key("expires");
  if (f.Expires) {
    w.Int(*f.Expires);
  } else {
    w.Null();
  }
  w.Key("context");
  w.Raw(f.ContextJSON.empty() ? std::string_view("null") : std::string_view(f.ContextJSON));
  w.EndObject();
  return out;
}

namespace {

// The parts every route's answer fills alike; `code` and `message` are the route's.
Answer fill(const flow::Outcome& outcome, Capture written, std::string code, std::string message) {
  Answer a;
  a.Valid = outcome.verdict.Valid;
  a.Allowed = outcome.kind == Kind::Valid;
  a.HttpStatus = written.status == 0 ? 200 : written.status;
  a.Code = std::move(code);
  a.Message = std::move(message);
  a.ContentType = std::string(written.sent.Get("Content-Type"));
  for (const auto& [name, value] : written.sent.All()) a.Headers.emplace_back(name, value);
  a.Body = std::move(written.body);
  if (a.Valid) {
    a.Facts = factsOf(outcome);
    a.FactsJSON = FactsJSON(*a.Facts);
  }
  return a;
}

}  // namespace

Answer MakeAnswer(flow::Route route, const flow::Outcome& outcome, Capture written) {
  std::string code = codeOf(route, outcome);
  std::string message = messageOf(outcome, written);
  return fill(outcome, std::move(written), std::move(code), std::move(message));
}

Answer MakeForwardAuthAnswer(const flow::Outcome& outcome,
                             const types::VerificationResult& written_verdict, Capture written) {
  std::string code, message;
  if (outcome.kind != Kind::Valid && written_verdict.Error) {
    code = written_verdict.Error->Code;
    message = written_verdict.Error->Message;
  }
  return fill(outcome, std::move(written), std::move(code), std::move(message));
}

}  // namespace vek::api
