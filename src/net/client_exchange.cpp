// One exchange of the outbound client. The easy handle runs on its own multi handle, polled
// in short slices so that the caller's context, our own time-outs and cancellation wake-ups
// are honoured promptly.
#include "net/client_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <tuple>

#include "base/ascii.h"
#include "base/text.h"

namespace vek::net::client_detail {

namespace {

bool isIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// `ref` (a Location value) resolved against `base`; empty when it does not parse.
std::string resolveReference(const std::string& base, std::string_view ref) {
  CURLU* u = curl_url();
  if (u == nullptr) return {};
  std::string out;
  char* full = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, std::string(ref).c_str(), CURLU_URLENCODE) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
    out = full;
  }
  curl_free(full);
  curl_url_cleanup(u);
  return out;
}

// What the easy handle points into during a hop, detached and freed when the hop ends:
// nothing of a hop may be reachable from the handle once it is idle.
struct HopLists {
  explicit HopLists(CURL* e) : easy(e) { errbuf[0] = '\0'; }
  ~HopLists() {
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_RESOLVE, nullptr);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }
  HopLists(const HopLists&) = delete;
  HopLists& operator=(const HopLists&) = delete;

  CURL* easy;
  char errbuf[CURL_ERROR_SIZE];
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
};

// The state of one hop, shared with curl's callbacks.
struct Exchange {
  Handle* handle = nullptr;
  const ClientOptions* opts = nullptr;
  const Context* ctx = nullptr;
  const Hop* hop = nullptr;
  Clock::time_point start;
  bool capped = false;        // the body reached max_keep
  bool body_skipped = false;  // the caller did not want the body
  std::optional<Error> dial_error;
  std::optional<Clock::time_point> tcp_connected_at;

  int status = 0;
  bool headers_done = false;
  Headers headers;
  std::string body;

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* ud);
  static std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* ud);
  static curl_socket_t onOpenSocket(void* ud, curlsocktype, curl_sockaddr* address);
  static int onSockopt(void*, curl_socket_t, curlsocktype) {
    return CURL_SOCKOPT_ALREADY_CONNECTED;
  }

  Result<int> dial() const;
  bool watchedSocketConnected() const;
  std::optional<Error> checkPhases(Clock::time_point now, Clock::time_point& wake_at);
};

// A status line starts a response (an interim 1xx one or the final one) afresh.
void readStatusLine(std::string_view line, Exchange& x) {
  x.headers.Clear();
  x.headers_done = false;
  x.status = 0;
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  int code = 0;
  for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') break;
    code = code * 10 + (line[i] - '0');
  }
  x.status = code;
}

std::size_t Exchange::onHeader(char* data, std::size_t size, std::size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    readStatusLine(line, *x);
    return len;
  }
  if (line.empty()) {
    if (x->status >= 200) {
      x->headers_done = true;
      if (x->hop->want_body && !x->hop->want_body(x->status, x->headers)) {
        // Ends the transfer before its body: a refusal that promises a body and then
        // stalls must not hold the caller.
        x->body_skipped = true;
        return 0;
      }
    }
    return len;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  x->headers.Add(name, value);
  return len;
}

std::size_t Exchange::onWrite(char* data, std::size_t size, std::size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  std::size_t len = size * n;
  const std::size_t max_keep = x->hop->max_keep;
  std::size_t room = max_keep > x->body.size() ? max_keep - x->body.size() : 0;
  if (len <= room) {
    x->body.append(data, len);
    return len;
  }
  // One byte past the caller's limit is all it needs to see; stop the transfer here.
  x->body.append(data, room);
  x->capped = true;
  return 0;
}

curl_socket_t Exchange::onOpenSocket(void* ud, curlsocktype, curl_sockaddr* address) {
  auto* x = static_cast<Exchange*>(ud);
  if (!x->opts->dial) {
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    x->handle->watch.push_back(fd);
    return fd;
  }
  Result<int> fd = x->dial();
  if (!fd) {
    x->dial_error = fd.error();
    return CURL_SOCKET_BAD;
  }
  x->tcp_connected_at = Clock::now();
  if (Handle::TakesConnectedSockets()) return *fd;
  curl_socket_t placeholder = x->handle->AdoptConnected(*fd, address);
  if (placeholder == CURL_SOCKET_BAD)
    x->dial_error = Error("dial: cannot hand the connection over");
  return placeholder;
}

// The dial hook, whose look-up counts against the request's overall limit.
Result<int> Exchange::dial() const {
  Context dial_ctx = *ctx;
  Context::CancelFunc cancel;
  if (hop->total_deadline != Clock::time_point::max()) {
    std::tie(dial_ctx, cancel) = Context::WithDeadline(*ctx, hop->total_deadline);
  }
  Result<int> fd = opts->dial(dial_ctx, hop->target.host, hop->target.port);
  cancel();
  return fd;
}

bool Exchange::watchedSocketConnected() const {
  for (int fd : handle->watch) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

// The limits of the phases before the response headers: dialing, the TLS handshake and
// awaiting the headers. The error of one that has run out, or nothing, with `wake_at`
// brought forward to the next limit.
std::optional<Error> Exchange::checkPhases(Clock::time_point now, Clock::time_point& wake_at) {
  curl_off_t connect_us = 0, tls_us = 0, pretransfer_us = 0;
  curl_easy_getinfo(handle->easy, CURLINFO_CONNECT_TIME_T, &connect_us);
  curl_easy_getinfo(handle->easy, CURLINFO_APPCONNECT_TIME_T, &tls_us);
  curl_easy_getinfo(handle->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
  if (!tcp_connected_at && connect_us > 0) {
    tcp_connected_at = start + std::chrono::microseconds(connect_us);
  }
  if (!tcp_connected_at && watchedSocketConnected()) tcp_connected_at = now;
  auto passed = [&](Clock::time_point limit) {
    wake_at = std::min(wake_at, limit);
    return now >= limit;
  };
  if (pretransfer_us == 0 && !tcp_connected_at && opts->connect_timeout.count() > 0 &&
      passed(start + opts->connect_timeout)) {
    return Error(text::Cat("dial tcp ", hop->target.authority, ": i/o timeout"));
  }
  if (hop->target.scheme == "https" && tcp_connected_at && tls_us == 0 && pretransfer_us == 0 &&
      opts->tls_handshake_timeout.count() > 0 &&
      passed(*tcp_connected_at + opts->tls_handshake_timeout)) {
    return Error("TLS handshake timeout");
  }
  if (pretransfer_us > 0 && opts->response_header_timeout.count() > 0 &&
      passed(start + std::chrono::microseconds(pretransfer_us) + opts->response_header_timeout)) {
    return Error("timeout awaiting response headers");
  }
  return std::nullopt;
}

// What every hop sets: the URL, no proxy, our callbacks, TLS verification, time-outs.
void setTransferOptions(Exchange& x, HopLists& lists) {
  CURL* e = x.handle->easy;
  const ClientOptions& opts = *x.opts;
  curl_easy_setopt(e, CURLOPT_URL, x.hop->url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, lists.errbuf);
  // Never through a proxy, whatever the environment says.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, opts.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  long max_age = std::max<long>(1, static_cast<long>(opts.idle_conn_timeout.count() / 1000));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, max_age);
  if (opts.connect_timeout.count() > 0) {
    // curl's connect phase includes the TLS handshake; each has its own check as well.
    curl_easy_setopt(
        e, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>((opts.connect_timeout + opts.tls_handshake_timeout).count()));
  }
  if (x.hop->total_deadline != Clock::time_point::max()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(x.hop->total_deadline - Clock::now());
    // A backstop only: the exchange's loop ends it itself, with a clearer text.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<long>(1, left.count()) + 1000));
  }
}

// Sockets: opened (or dialed by the hook) and closed through the exchange and its handle.
void setSocketOptions(Exchange& x, HopLists& lists) {
  CURL* e = x.handle->easy;
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Exchange::onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &x);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Handle::OnCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, x.handle);
  if (!x.opts->dial) return;
  if (Handle::TakesConnectedSockets()) {
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Exchange::onSockopt);
  }
  // The hook does its own name resolution; curl must not look the name up (it could fail,
  // or find another address), so the name is pinned to a placeholder the hook ignores.
  const URLParts& target = x.hop->target;
  if (!isIpLiteral(target.host)) {
    std::string entry = text::Cat(target.host, ":", target.port, ":192.0.2.1");
    lists.resolve = curl_slist_append(nullptr, entry.c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, lists.resolve);
  }
}

// The request line's method, the caller's headers and the body.
void setRequest(CURL* e, const Hop& hop, HopLists& lists) {
  bool has_content_type = false;
  for (const auto& [name, value] : hop.headers.All()) {
    std::string line = value.empty() ? text::Cat(name, ";") : text::Cat(name, ": ", value);
    lists.headers = curl_slist_append(lists.headers, line.c_str());
    if (ascii::EqualFold(name, "Content-Type")) has_content_type = true;
  }
  // Send only what the caller asked for: no Accept, no Expect, no form content type.
  lists.headers = curl_slist_append(lists.headers, "Accept:");
  lists.headers = curl_slist_append(lists.headers, "Expect:");
  if (!has_content_type) lists.headers = curl_slist_append(lists.headers, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, lists.headers);

  const std::string& method = hop.method;
  if (method == "GET" && hop.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST" || !hop.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop.body.data());
    }
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// How the transfer loop ended.
struct LoopEnd {
  std::optional<Error> abort_error;  // ended by us: the context, a time-out, curl's multi
  CURLcode result = CURLE_OK;        // with finished: curl's own result
  bool finished = false;
};

// Drives the transfer until curl is done or something of ours ends it.
LoopEnd drive(Exchange& x, const std::shared_ptr<Handle>& keep_alive) {
  Handle& h = *x.handle;
  const Context& ctx = *x.ctx;
  LoopEnd end;
  std::weak_ptr<Handle> weak = keep_alive;
  Context::Subscription wake = ctx.OnCancel([weak] {
    if (auto hh = weak.lock()) curl_multi_wakeup(hh->multi);
  });
  const std::optional<Clock::time_point> ctx_deadline = ctx.Deadline();
  const Clock::time_point total_deadline = x.hop->total_deadline;
  curl_multi_add_handle(h.multi, h.easy);
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(h.multi, &running);
    if (!h.swaps.empty()) h.FinishSwaps();
    if (mc != CURLM_OK) {
      end.abort_error = Error(curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h.easy) {
          end.result = msg->data.result;
          end.finished = true;
        }
      }
      break;
    }
    auto now = Clock::now();
    if (auto err = ctx.Err()) {
      end.abort_error = *err;
      break;
    }
    Clock::time_point wake_at = now + std::chrono::milliseconds(250);
    if (ctx_deadline) wake_at = std::min(wake_at, *ctx_deadline);
    if (now >= total_deadline) {
      end.abort_error = Error(x.headers_done ? "client timeout exceeded while reading body"
                                             : "client timeout exceeded while awaiting headers");
      break;
    }
    wake_at = std::min(wake_at, total_deadline);
    if (!x.headers_done && (end.abort_error = x.checkPhases(now, wake_at))) break;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - now).count() + 1;
    curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(std::clamp<long long>(wait, 1, 1000)),
                    nullptr);
  }
  curl_multi_remove_handle(h.multi, h.easy);
  return end;
}

// Where a redirect points; curl works it out once the headers are done, which a skipped
// body cut short: the same resolution against the hop's URL then.
std::string redirectTarget(const Exchange& x) {
  char* redirect_url = nullptr;
  curl_easy_getinfo(x.handle->easy, CURLINFO_REDIRECT_URL, &redirect_url);
  if (redirect_url != nullptr) return redirect_url;
  if (x.body_skipped) return resolveReference(x.hop->url, x.headers.Get("Location"));
  return {};
}

// The hop's response, or why none came. An error after the headers is the body's.
Result<HopResponse> conclude(Exchange& x, const LoopEnd& end, const char* errbuf) {
  std::optional<Error> failure = end.abort_error;
  if (!failure && !end.finished) return Fail("transfer did not finish");
  const bool cut_short = end.result == CURLE_WRITE_ERROR && (x.capped || x.body_skipped);
  if (!failure && end.result != CURLE_OK && !cut_short) {
    if (x.dial_error) return Fail(*x.dial_error);
    failure = Error(errbuf[0] != '\0' ? std::string(errbuf)
                                      : std::string(curl_easy_strerror(end.result)));
  }
  if (failure && !x.headers_done) return Fail(*failure);
  HopResponse r;
  r.status = x.status;
  if (IsRedirect(x.status) && x.headers.Has("Location")) r.location = redirectTarget(x);
  r.headers = std::move(x.headers);
  r.body = std::move(x.body);
  r.body_error = std::move(failure);
  return r;
}

}  // namespace

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<HopResponse> Perform(const ClientOptions& opts, const Context& ctx,
                            const std::shared_ptr<Handle>& handle, const Hop& hop) {
  Exchange x;
  x.handle = handle.get();
  x.opts = &opts;
  x.ctx = &ctx;
  x.hop = &hop;
  curl_easy_reset(handle->easy);
  HopLists lists(handle->easy);
  setTransferOptions(x, lists);
  setSocketOptions(x, lists);
  setRequest(handle->easy, hop, lists);
  x.start = Clock::now();
  LoopEnd end = drive(x, handle);
  handle->watch.clear();
  return conclude(x, end, lists.errbuf);
}

}  // namespace vek::net::client_detail
