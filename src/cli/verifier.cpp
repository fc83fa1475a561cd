// vekctl's verification: the chain verifier in process (with the caller's resolver or one of
// its own), the checks built on it, and the running service over HTTP.
#include "cli/verifier.h"

#include <algorithm>
#include <cstdint>

#include "base/context.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/url.h"
#include "receipt/compact.h"
#include "resolver/resolver.h"
#include "verify/chain.h"
#include "verify/jws.h"

namespace vek::cli {
namespace {

constexpr std::size_t kMaxAnswer = 16 * 1024 * 1024;

Result<std::shared_ptr<resolver::Resolver>> resolverFor(const IO& io) {
  if (io.resolver) return io.resolver;
  auto res =
      resolver::NewWithCircuitBreaker(1024, std::chrono::hours(1), 5, std::chrono::seconds(60));
  if (!res) return FailWrap("resolver", res.error());
  return res;
}

std::string refusal(std::string_view what, std::string_view code, std::string_view message,
                    std::string_view suggestion, std::string_view hint) {
  // The verifier's messages mostly end a sentence; a collaborator's text may not.
  const std::string_view joint = message.ends_with('.') ? " " : ". ";
  return text::Cat("the verifier would refuse ", what, ": ", code, ": ", message, joint, suggestion,
                   hint);
}

}  // namespace

Result<types::VerificationResult> VerifyOffline(IO& io, const types::ChainBundle& bundle,
                                                std::chrono::milliseconds timeout) {
  auto res = resolverFor(io);
  if (!res) return std::unexpected(res.error());
  verify::Deps deps;
  deps.Resolver = res->get();
  deps.NowFunc = io.now;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
  types::VerificationResult r = verify::Chain(ctx, bundle, deps);
  cancel();
  return r;
}

Status CheckBundle(IO& io, const types::ChainBundle& bundle, std::string_view what,
                   std::string_view hint) {
  auto verdict = VerifyOffline(io, bundle, kCheckTimeout);
  if (!verdict) return std::unexpected(verdict.error());
  if (verdict->Valid) return Ok();
  const types::VerificationError e = verdict->Error.value_or(types::VerificationError{});
  return Fail(refusal(what, e.Code, e.Message, e.Suggestion, hint));
}

Status CheckSignature(IO& io, std::string_view compact, std::string_view what,
                      std::string_view hint) {
  types::DelegationReceipt claims;
  if (auto st = receipt::decodeJWTPayload(compact, claims); !st) {
    return FailWrap(text::Cat(what, " does not decode"), st.error());
  }
  auto res = resolverFor(io);
  if (!res) return std::unexpected(res.error());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kCheckTimeout);
  Status st = verify::verifyJWTSignature(ctx, compact, claims.Iss, **res);
  cancel();
  if (st) return Ok();
  verify::SignatureClass sc = verify::classifySignatureError(st.error());
  return Fail(refusal(what, sc.code, text::Cat("signature check failed: ", st.error().Text()),
                      sc.suggestion, hint));
}

std::string VerifyURL(std::string_view server) {
  std::string url(server);
  if (url.ends_with("/verify")) return url;
  while (url.ends_with('/')) url.pop_back();
  return url + "/verify";
}

Status CheckServer(std::string_view server) {
  if (server.find("://") == std::string_view::npos) {
    return Fail(text::Cat("--server ", text::Quote(server),
                          " is not a URL: write it with its scheme, as in http://",
                          server.empty() ? "127.0.0.1:8080" : server));
  }
  if (auto url = net::ParseURL(VerifyURL(server)); !url) {
    return FailWrap(text::Cat("--server ", text::Quote(server), " is not a usable URL"),
                    url.error());
  }
  return Ok();
}

Result<ServerAnswer> PostVerify(std::string_view server, std::string_view body,
                                std::chrono::milliseconds timeout) {
  net::ClientOptions opts;
  opts.connect_timeout = std::chrono::milliseconds(std::min<std::int64_t>(timeout.count(), 10000));
  opts.total_timeout = timeout;
  // A redirect would turn the POST into something else; say where it pointed instead.
  opts.follow_redirects = false;
  opts.redirect_error = [](std::string_view host) {
    return text::Cat("the server redirected to ", host, "; give the service's own address");
  };
  net::HttpClient client(std::move(opts));
  net::ClientRequest req;
  req.method = "POST";
  req.url = VerifyURL(server);
  req.headers.Set("Content-Type", "application/json");
  req.body = std::string(body);
  auto resp = client.Do(Context::Background(), req, kMaxAnswer);
  if (!resp) return std::unexpected(resp.error());
  if (resp->body_error) return FailWrap("reading the answer", *resp->body_error);
  ServerAnswer a;
  a.status = resp->status;
  a.content_type = std::string(resp->headers.Get("Content-Type"));
  a.body = std::move(resp->body);
  return a;
}

}  // namespace vek::cli
