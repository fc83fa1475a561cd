// vekctl's verification: the chain verifier in process with a resolver of its own, and the
// running service over HTTP.
#include "cli/verifier.h"

#include <algorithm>
#include <cstdint>

#include "base/context.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/url.h"
#include "resolver/resolver.h"
#include "verify/chain.h"

namespace vek::cli {
namespace {

constexpr std::size_t kMaxAnswer = 16 * 1024 * 1024;

}  // namespace

Result<types::VerificationResult> VerifyOffline(const types::ChainBundle& bundle,
                                                std::chrono::milliseconds timeout) {
  auto res =
      resolver::NewWithCircuitBreaker(1024, std::chrono::hours(1), 5, std::chrono::seconds(60));
  if (!res) return FailWrap("resolver", res.error());
  verify::Deps deps;
  deps.Resolver = res->get();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
  types::VerificationResult r = verify::Chain(ctx, bundle, deps);
  cancel();
  return r;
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
