// The outbound HTTP(S) client: a request, and the redirects it is sent on. Redirects are
// handled here rather than by curl, so that the policy, the dial hook and the error texts
// stay ours. One exchange is client_exchange's business, the kept connections client_pool's.
#include "net/http_client.h"

#include <cstdint>
#include <utility>

#include "base/ascii.h"
#include "base/text.h"
#include "net/blocking.h"
#include "net/client_exchange.h"
#include "net/client_pool.h"

namespace vek::net {

using client_detail::Clock;

struct HttpClient::Impl {
  explicit Impl(ClientOptions o)
      : opts(std::move(o)), pool(opts.idle_conn_timeout, opts.max_idle_conns) {}
  ClientOptions opts;
  client_detail::HandlePool pool;
};

namespace {

// "GET" -> "Get", as error texts name the method.
std::string titleMethod(std::string_view m) {
  std::string out = ascii::ToLower(m);
  if (!out.empty()) out[0] = ascii::ToUpper(out[0]);
  return out;
}

Error transportError(std::string_view method, std::string_view url, std::string_view what) {
  return Error(text::Cat(titleMethod(method), " ", text::Quote(url), ": ", what));
}

// The request as the next hop sends it: the caller's until a redirect changes it.
struct Redirected {
  explicit Redirected(const ClientRequest& r)
      : url(r.url), method(r.method), body(&r.body), headers(&r.headers) {}
  std::string url;
  std::string method;
  const std::string* body;
  const Headers* headers;
  Headers changed_headers;  // what `headers` points to once a redirect has changed them
  int redirects = 0;
};

// Moves `next` on to where the redirect `resp` points, or fails as the options say.
Status follow(const ClientOptions& opts, std::string_view first_method,
              client_detail::HopResponse& resp, Redirected& next) {
  if (resp.location.empty()) {
    return Fail(transportError(
        first_method, next.url,
        text::Cat("failed to parse Location header ", text::Quote(resp.headers.Get("Location")))));
  }
  if (!opts.follow_redirects) {
    auto target = SplitURL(resp.location);
    std::string where = target ? target->authority : std::string();
    std::string why = opts.redirect_error ? opts.redirect_error(where)
                                          : text::Cat("redirects not allowed (to ", where, ")");
    return Fail(transportError(first_method, resp.location, why));
  }
  if (next.redirects >= opts.max_redirects) {
    return Fail(transportError(first_method, resp.location,
                               text::Cat("stopped after ", opts.max_redirects, " redirects")));
  }
  ++next.redirects;
  // A redirect after a POST (or any 303) continues as a GET without the body.
  static const std::string kNoBody;
  const bool keep_method = resp.status == 307 || resp.status == 308;
  if (!keep_method && next.method != "GET" && next.method != "HEAD") {
    next.method = "GET";
    next.body = &kNoBody;
    next.changed_headers = *next.headers;
    next.changed_headers.Del("Content-Type");
    next.changed_headers.Del("Content-Length");
    next.headers = &next.changed_headers;
  }
  next.url = std::move(resp.location);
  return Ok();
}

}  // namespace

HttpClient::HttpClient(ClientOptions options) {
  client_detail::GlobalInit();
  impl_ = std::make_unique<Impl>(std::move(options));
}

HttpClient::~HttpClient() = default;

Result<ClientResponse> HttpClient::Do(const Context& ctx, const ClientRequest& request,
                                      std::size_t max_body) {
  BlockingRegion blocking;  // a handler on an I/O thread leaves the loop before the wait
  const ClientOptions& opts = impl_->opts;
  const std::string& first_method = request.method;
  const auto total_deadline =
      opts.total_timeout.count() > 0 ? Clock::now() + opts.total_timeout : Clock::time_point::max();
  const std::size_t max_keep = max_body == SIZE_MAX ? SIZE_MAX : max_body + 1;
  Redirected next(request);
  for (;;) {
    if (auto err = ctx.Err()) return Fail(transportError(first_method, next.url, err->Text()));
    auto target = SplitURL(next.url);
    if (!target) return Fail(transportError(first_method, next.url, target.error().Text()));
    std::shared_ptr<client_detail::Handle> handle = impl_->pool.Acquire();
    if (!handle) return Fail(transportError(first_method, next.url, "cannot create a transfer"));
    const client_detail::Hop hop{next.url,      *target,           next.method, *next.body,
                                 *next.headers, request.want_body, max_keep,    total_deadline};
    auto resp = client_detail::Perform(opts, ctx, handle, hop);
    impl_->pool.Release(std::move(handle));
    if (!resp) return Fail(transportError(first_method, next.url, resp.error().Text()));

    if (client_detail::IsRedirect(resp->status) && resp->headers.Has("Location")) {
      if (auto st = follow(opts, first_method, *resp, next); !st) return Fail(st.error());
      continue;
    }
    ClientResponse out;
    out.status = resp->status;
    out.headers = std::move(resp->headers);
    out.body = std::move(resp->body);
    out.body_error = std::move(resp->body_error);
    return out;
  }
}

}  // namespace vek::net
