// The outbound HTTP(S) client over libcurl. Each exchange runs one easy handle on a multi
// handle of its own, polled in short slices so that the caller's context, our own
// time-outs and cancellation wake-ups are honoured promptly. Redirects are handled here
// rather than by curl, so that the policy, the dial hook and the error texts stay ours.
#include "net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "base/ascii.h"
#include "base/mutex.h"
#include "base/text.h"
#include "net/blocking.h"

namespace vek::net {

namespace {

using Clock = std::chrono::steady_clock;

std::once_flag g_curl_once;

void globalInit() {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Handing curl a socket the dial hook has already connected. From 8.0 on curl honours
// CURL_SOCKOPT_ALREADY_CONNECTED; 7.87 and 7.88 call connect() on such a socket all the same
// and fail with EISCONN. For those, curl is given a placeholder: a Unix socket whose
// non-blocking connect() to an always-full listener reports EAGAIN ("in progress"). Right
// after curl_multi_perform returns, the hook's socket is put in the placeholder's place with
// dup3, before curl looks at it again; curl then finds it connected and goes on.
bool needSocketSwap() {
  static const bool swap = curl_version_info(CURLVERSION_NOW)->version_num < 0x080000;
  return swap;
}

struct PendingListener {
  sockaddr_un addr{};
  socklen_t len = 0;
  bool ok = false;
};

// A process-wide Unix listener with a backlog of zero and one queued connection that is
// never accepted, so that every further non-blocking connect() to it fails with EAGAIN.
const PendingListener& pendingListener() {
  static const PendingListener pl = [] {
    PendingListener p;
    std::random_device rd;
    std::string name =
        "vek-curl-placeholder-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
    p.addr.sun_family = AF_UNIX;
    std::memcpy(p.addr.sun_path + 1, name.data(), name.size());  // abstract namespace
    p.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    p.ok = listener >= 0 && filler >= 0 &&
           ::bind(listener, reinterpret_cast<sockaddr*>(&p.addr), p.len) == 0 &&
           ::listen(listener, 0) == 0 &&
           ::connect(filler, reinterpret_cast<sockaddr*>(&p.addr), p.len) == 0;
    return p;  // both descriptors stay open for the life of the process
  }();
  return pl;
}

// One easy handle driven by its own multi handle; the multi keeps the idle connection.
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // Placeholder descriptor -> the hook's connected socket, waiting for the swap.
  std::vector<std::pair<int, int>> swaps;
  // Sockets curl is connecting itself in the current exchange (no dial hook), watched to
  // learn when the TCP connection stands: curl reports its connect time only once TLS is
  // done as well.
  std::vector<int> watch;

  Handle() {
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    for (auto& [placeholder, real] : swaps) ::close(real);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  void finishSwaps() {
    for (auto& [placeholder, real] : swaps) {
      int flags = ::fcntl(real, F_GETFL);
      ::fcntl(real, F_SETFL, flags | O_NONBLOCK);
      int one = 1;
      ::setsockopt(real, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::dup3(real, placeholder, O_CLOEXEC);
      ::close(real);
    }
    swaps.clear();
  }

  // curl closes every socket of its connections through here (also long after the exchange
  // that opened it), so a placeholder closed before its swap also drops the hook's socket.
  static int onCloseSocket(void* ud, curl_socket_t fd) {
    auto* h = static_cast<Handle*>(ud);
    std::erase(h->watch, fd);
    std::erase_if(h->swaps, [fd](const std::pair<int, int>& s) {
      if (s.first != fd) return false;
      ::close(s.second);
      return true;
    });
    return ::close(fd);
  }
};

// "GET" -> "Get", as error texts name the method.
std::string titleMethod(std::string_view m) {
  std::string out = ascii::ToLower(m);
  if (!out.empty()) out[0] = ascii::ToUpper(out[0]);
  return out;
}

Error transportError(std::string_view method, std::string_view url, std::string_view what) {
  return Error(text::Cat(titleMethod(method), " ", text::Quote(url), ": ", what));
}

bool isSchemeText(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// A byte a host name may hold as it stands: letters, digits, "-._~", the sub-delimiters,
// and UTF-8 of a name not yet in its ASCII form.
bool isHostByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || std::isalnum(b) || std::strchr("-._~!$&'()*+,;=%", c) != nullptr;
}

// What is wrong with `url` as an absolute http or https URL, or nothing (and its parts).
std::optional<std::string> parseURLParts(std::string_view url, URLParts& out) {
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return "invalid control character in URL";
  }
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || !isSchemeText(url.substr(0, sep))) {
    return "missing protocol scheme";
  }
  std::string scheme = ascii::ToLower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") {
    return text::Cat("unsupported protocol scheme ", text::Quote(url.substr(0, sep)));
  }
  std::string_view rest = url.substr(sep + 3);
  const std::size_t path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  const std::string_view tail =
      path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  std::string_view userinfo;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }

  std::string_view host, port_text;
  bool bracketed = false;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    bracketed = true;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return text::Cat("invalid port ", text::Quote(after), " after host");
      }
      port_text = after.substr(1);
    }
    // An IPv6 address, possibly with a zone ("fe80::1%25eth0").
    std::string address(host.substr(0, host.find("%25")));
    unsigned char buf[16];
    if (inet_pton(AF_INET6, address.c_str(), buf) != 1) {
      return text::Cat("invalid IPv6 address ", text::Quote(host), " in host");
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    for (char c : host) {
      if (!isHostByte(c)) {
        return text::Cat("invalid character ", text::Quote(std::string_view(&c, 1)),
                         " in host name");
      }
    }
  }
  if (host.empty()) return "missing host";
  unsigned long port = scheme == "https" ? 443 : 80;
  if (!port_text.empty()) {
    bool digits = port_text.size() <= 5;
    for (char c : port_text) digits = digits && c >= '0' && c <= '9';
    port = digits ? std::strtoul(std::string(port_text).c_str(), nullptr, 10) : 0;
    if (!digits || port > 65535) {
      return text::Cat("invalid port ", text::Quote(text::Cat(":", port_text)), " after host");
    }
  }
  for (std::string_view part : {userinfo, bracketed ? std::string_view() : host, tail}) {
    if (std::size_t bad = text::FindBadEscape(part); bad != std::string_view::npos) {
      return text::Cat("invalid URL escape ", text::Quote(part.substr(bad, 3)));
    }
  }
  if (tail.find(' ') != std::string_view::npos) return "invalid character \" \" in URL";

  out.scheme = std::move(scheme);
  out.host = std::string(host);
  out.authority = bracketed ? text::Cat("[", host, "]") : std::string(host);
  if (!port_text.empty()) out.authority.append(":").append(port_text);
  out.port = static_cast<std::uint16_t>(port);
  return std::nullopt;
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

bool isIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one exchange (one hop of a redirect chain), shared with curl's callbacks.
struct Exchange {
  Handle* handle = nullptr;
  const ClientOptions* opts = nullptr;
  const Context* ctx = nullptr;
  Clock::time_point total_deadline = Clock::time_point::max();  // the exchange's overall limit
  URLParts target;
  std::size_t max_keep = 0;  // max_body + 1
  bool capped = false;
  // The caller's question whether the body is wanted, and its answer "no".
  const std::function<bool(int, const Headers&)>* want_body = nullptr;
  bool body_skipped = false;
  std::optional<Error> dial_error;

  std::optional<Clock::time_point> tcp_connected_at;

  int status = 0;
  bool headers_done = false;
  Headers headers;
  std::string body;

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* ud) {
    auto* x = static_cast<Exchange*>(ud);
    std::size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim 1xx answer or the final one.
      x->headers.Clear();
      x->headers_done = false;
      x->status = 0;
      std::size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int code = 0;
        for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') break;
          code = code * 10 + (line[i] - '0');
        }
        x->status = code;
      }
      return len;
    }
    if (line.empty()) {
      if (x->status >= 200) {
        x->headers_done = true;
        if (x->want_body != nullptr && *x->want_body && !(*x->want_body)(x->status, x->headers)) {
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
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    x->headers.Add(name, value);
    return len;
  }

  static std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* ud) {
    auto* x = static_cast<Exchange*>(ud);
    std::size_t len = size * n;
    std::size_t room = x->max_keep > x->body.size() ? x->max_keep - x->body.size() : 0;
    if (len <= room) {
      x->body.append(data, len);
      return len;
    }
    // One byte past the caller's limit is all it needs to see; stop the transfer here.
    x->body.append(data, room);
    x->capped = true;
    return 0;
  }

  static curl_socket_t onOpenSocket(void* ud, curlsocktype, struct curl_sockaddr* address) {
    auto* x = static_cast<Exchange*>(ud);
    if (!x->opts->dial) {
      int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
      if (fd < 0) return CURL_SOCKET_BAD;
      x->handle->watch.push_back(fd);
      return fd;
    }
    // The dial, with the look-up it makes, counts against the exchange's overall limit.
    Context dial_ctx = *x->ctx;
    Context::CancelFunc cancel;
    if (x->total_deadline != Clock::time_point::max()) {
      std::tie(dial_ctx, cancel) = Context::WithDeadline(*x->ctx, x->total_deadline);
    }
    Result<int> fd = x->opts->dial(dial_ctx, x->target.host, x->target.port);
    cancel();
    if (!fd) {
      x->dial_error = fd.error();
      return CURL_SOCKET_BAD;
    }
    x->tcp_connected_at = Clock::now();
    if (!needSocketSwap()) return *fd;
    const PendingListener& pl = pendingListener();
    int placeholder = pl.ok ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    if (placeholder < 0) {
      ::close(*fd);
      x->dial_error = Error("dial: cannot hand the connection over");
      return CURL_SOCKET_BAD;
    }
    // curl connects to what this struct says; its storage is a full sockaddr_storage.
    address->family = AF_UNIX;
    address->socktype = SOCK_STREAM;
    address->protocol = 0;
    address->addrlen = pl.len;
    std::memcpy(reinterpret_cast<char*>(address) + offsetof(curl_sockaddr, addr), &pl.addr, pl.len);
    x->handle->swaps.emplace_back(placeholder, *fd);
    return placeholder;
  }

  static int onSockopt(void*, curl_socket_t, curlsocktype) {
    return CURL_SOCKOPT_ALREADY_CONNECTED;
  }
};

}  // namespace

struct HttpClient::Impl {
  ClientOptions opts;

  // Idle handles, oldest first, each holding at most one open connection. A reaper thread
  // closes those idle for idle_conn_timeout: curl itself checks a connection's age only
  // when it is about to reuse it, so a connection that is never reused would stay open.
  // The thread runs only while handles are idle.
  struct Idle {
    std::shared_ptr<Handle> handle;
    Clock::time_point since;
  };
  Mutex mu;
  std::condition_variable reaper_wake;
  std::vector<Idle> idle GUARDED_BY(mu);
  std::thread reaper GUARDED_BY(mu);
  bool reaper_running GUARDED_BY(mu) = false;
  bool closing GUARDED_BY(mu) = false;

  ~Impl() {
    std::thread last;
    {
      MutexLock lock(mu);
      closing = true;
      last = std::move(reaper);
    }
    reaper_wake.notify_all();
    if (last.joinable()) last.join();
  }

  bool expired(const Idle& i, Clock::time_point now) const {
    return opts.idle_conn_timeout.count() > 0 && now - i.since >= opts.idle_conn_timeout;
  }

  std::shared_ptr<Handle> acquire() {
    std::vector<Idle> stale;  // closed after the lock is released
    {
      MutexLock lock(mu);
      if (!idle.empty() && !expired(idle.back(), Clock::now())) {
        auto h = std::move(idle.back().handle);
        idle.pop_back();
        return h;
      }
      stale.swap(idle);  // the newest has expired, so have all the others
    }
    auto h = std::make_shared<Handle>();
    if (h->easy == nullptr || h->multi == nullptr) return nullptr;
    return h;
  }

  void release(std::shared_ptr<Handle> h) {
    std::thread finished;  // a reaper that has ended, joined outside the lock
    {
      MutexLock lock(mu);
      if (closing || (opts.max_idle_conns != 0 && idle.size() >= opts.max_idle_conns)) return;
      idle.push_back({std::move(h), Clock::now()});
      if (opts.idle_conn_timeout.count() > 0 && !reaper_running) {
        finished = std::move(reaper);
        try {
          reaper = std::thread([this] { reap(); });
          reaper_running = true;
        } catch (const std::system_error&) {
          // No thread to spare: the connection is then closed when its age is checked at
          // reuse, or with the client.
        }
      } else {
        reaper_wake.notify_all();
      }
    }
    if (finished.joinable()) finished.join();
  }

  void reap() {
    ::pthread_setname_np(::pthread_self(), "vek-http-idle");
    MutexLock lock(mu);
    for (;;) {
      if (closing || idle.empty()) {
        reaper_running = false;
        return;
      }
      const auto now = Clock::now();
      const auto first_live = std::find_if_not(idle.begin(), idle.end(),
                                               [&](const Idle& i) { return expired(i, now); });
      if (first_live == idle.begin()) {
        lock.WaitUntil(reaper_wake, idle.front().since + opts.idle_conn_timeout);
        continue;
      }
      std::vector<Idle> stale(std::make_move_iterator(idle.begin()),
                              std::make_move_iterator(first_live));
      idle.erase(idle.begin(), first_live);
      lock.Unlock();
      stale.clear();  // closes their connections
      lock.Lock();
    }
  }

  // One hop. On success the exchange holds the status, headers and (part of) the body; the
  // returned optional error is the body's failure, if any.
  Result<std::optional<Error>> perform(Handle& h, Exchange& x, const std::string& url,
                                       const std::string& method, const std::string* body,
                                       const Headers& headers, Clock::time_point total_deadline,
                                       const std::shared_ptr<Handle>& keep_alive);
};

Result<std::optional<Error>> HttpClient::Impl::perform(
    Handle& h, Exchange& x, const std::string& url, const std::string& method,
    const std::string* body, const Headers& headers, Clock::time_point total_deadline,
    const std::shared_ptr<Handle>& keep_alive) {
  CURL* e = h.easy;
  curl_easy_reset(e);
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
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
    // curl's connect phase includes the TLS handshake; each has its own check below too.
    curl_easy_setopt(
        e, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>((opts.connect_timeout + opts.tls_handshake_timeout).count()));
  }
  if (total_deadline != Clock::time_point::max()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(total_deadline - Clock::now());
    // A backstop only: the loop below ends the exchange itself, with a clearer text.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<long>(1, left.count()) + 1000));
  }

  curl_slist* resolve = nullptr;
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Exchange::onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &x);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Handle::onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &h);
  if (opts.dial) {
    if (!needSocketSwap()) curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Exchange::onSockopt);
    // The hook does its own name resolution; curl must not look the name up (it could fail,
    // or find another address), so the name is pinned to a placeholder the hook ignores.
    if (!isIpLiteral(x.target.host)) {
      std::string entry = text::Cat(x.target.host, ":", x.target.port, ":192.0.2.1");
      resolve = curl_slist_append(nullptr, entry.c_str());
      curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
    }
  }

  curl_slist* header_list = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : headers.All()) {
    std::string line = value.empty() ? text::Cat(name, ";") : text::Cat(name, ": ", value);
    header_list = curl_slist_append(header_list, line.c_str());
    if (ascii::EqualFold(name, "Content-Type")) has_content_type = true;
  }
  // Send only what the caller asked for: no Accept, no Expect, no form content type.
  header_list = curl_slist_append(header_list, "Accept:");
  header_list = curl_slist_append(header_list, "Expect:");
  if (!has_content_type) header_list = curl_slist_append(header_list, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list);

  if (method == "GET" && (body == nullptr || body->empty())) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST" || (body != nullptr && !body->empty())) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(body == nullptr ? 0 : body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body == nullptr ? "" : body->data());
    }
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const Context& ctx = *x.ctx;
  auto start = Clock::now();
  std::optional<Error> abort_error;
  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    std::weak_ptr<Handle> weak = keep_alive;
    Context::Subscription wake = ctx.OnCancel([weak] {
      if (auto hh = weak.lock()) curl_multi_wakeup(hh->multi);
    });
    std::optional<Clock::time_point> ctx_deadline = ctx.Deadline();
    curl_multi_add_handle(h.multi, e);
    const bool https = ascii::HasPrefixFold(url, "https://");
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(h.multi, &running);
      if (!h.swaps.empty()) h.finishSwaps();
      if (mc != CURLM_OK) {
        abort_error = Error(curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
            result = msg->data.result;
            finished = true;
          }
        }
        break;
      }
      auto now = Clock::now();
      if (auto err = ctx.Err()) {
        abort_error = *err;
        break;
      }
      Clock::time_point wake_at = now + std::chrono::milliseconds(250);
      if (ctx_deadline) wake_at = std::min(wake_at, *ctx_deadline);
      if (now >= total_deadline) {
        abort_error = Error(x.headers_done ? "client timeout exceeded while reading body"
                                           : "client timeout exceeded while awaiting headers");
        break;
      }
      wake_at = std::min(wake_at, total_deadline);
      if (!x.headers_done) {
        curl_off_t connect_us = 0, tls_us = 0, pretransfer_us = 0;
        curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect_us);
        curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &tls_us);
        curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
        if (!x.tcp_connected_at && connect_us > 0) {
          x.tcp_connected_at = start + std::chrono::microseconds(connect_us);
        }
        if (!x.tcp_connected_at) {
          for (int fd : h.watch) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
              x.tcp_connected_at = now;
              break;
            }
          }
        }
        if (pretransfer_us == 0 && !x.tcp_connected_at && opts.connect_timeout.count() > 0) {
          auto limit = start + opts.connect_timeout;
          if (now >= limit) {
            abort_error = Error(text::Cat("dial tcp ", x.target.authority, ": i/o timeout"));
            break;
          }
          wake_at = std::min(wake_at, limit);
        }
        if (https && x.tcp_connected_at && tls_us == 0 && pretransfer_us == 0 &&
            opts.tls_handshake_timeout.count() > 0) {
          auto limit = *x.tcp_connected_at + opts.tls_handshake_timeout;
          if (now >= limit) {
            abort_error = Error("TLS handshake timeout");
            break;
          }
          wake_at = std::min(wake_at, limit);
        }
        if (pretransfer_us > 0 && opts.response_header_timeout.count() > 0) {
          auto limit =
              start + std::chrono::microseconds(pretransfer_us) + opts.response_header_timeout;
          if (now >= limit) {
            abort_error = Error("timeout awaiting response headers");
            break;
          }
          wake_at = std::min(wake_at, limit);
        }
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - now).count() + 1;
      curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(std::clamp<long long>(wait, 1, 1000)),
                      nullptr);
    }
    curl_multi_remove_handle(h.multi, e);
  }
  h.watch.clear();
  // Nothing of this exchange's stack may be reachable from the handle once it is idle.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_RESOLVE, nullptr);
  curl_slist_free_all(header_list);
  curl_slist_free_all(resolve);

  if (abort_error) {
    if (x.headers_done) return std::optional<Error>(*abort_error);
    return std::unexpected(*abort_error);
  }
  if (!finished) return std::unexpected(Error("transfer did not finish"));
  if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && (x.capped || x.body_skipped))) {
    return std::optional<Error>();
  }
  if (x.dial_error) return std::unexpected(*x.dial_error);
  std::string what =
      errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  if (x.headers_done) return std::optional<Error>(Error(what));
  return std::unexpected(Error(what));
}

Result<URLParts> ParseURL(std::string_view url) {
  URLParts out;
  if (auto bad = parseURLParts(url, out)) {
    return Fail(text::Cat("parse ", text::Quote(url), ": ", *bad));
  }
  return out;
}

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->opts = std::move(options);
}

HttpClient::~HttpClient() = default;

Result<ClientResponse> HttpClient::Do(const Context& ctx, const ClientRequest& request,
                                      std::size_t max_body) {
  BlockingRegion blocking;  // a handler on an I/O thread leaves the loop before the wait
  const ClientOptions& opts = impl_->opts;
  const std::string& first_method = request.method;
  std::string url = request.url;
  std::string method = request.method;
  // The request's body and headers are used as they are until a redirect changes them.
  const std::string* body = &request.body;
  const Headers* headers = &request.headers;
  static const std::string kNoBody;
  Headers changed_headers;
  auto total_deadline =
      opts.total_timeout.count() > 0 ? Clock::now() + opts.total_timeout : Clock::time_point::max();
  int redirects = 0;
  for (;;) {
    if (auto err = ctx.Err())
      return std::unexpected(transportError(first_method, url, err->Text()));
    URLParts target;
    if (auto bad = parseURLParts(url, target)) {
      return std::unexpected(transportError(first_method, url, *bad));
    }
    std::shared_ptr<Handle> handle = impl_->acquire();
    if (!handle)
      return std::unexpected(transportError(first_method, url, "cannot create a transfer"));

    Exchange x;
    x.handle = handle.get();
    x.opts = &opts;
    x.ctx = &ctx;
    x.total_deadline = total_deadline;
    x.target = std::move(target);
    x.want_body = &request.want_body;
    x.max_keep = max_body == SIZE_MAX ? SIZE_MAX : max_body + 1;
    auto outcome = impl_->perform(*handle, x, url, method, body, *headers, total_deadline, handle);

    std::string location;
    if (outcome && isRedirect(x.status) && x.headers.Has("Location")) {
      char* redirect_url = nullptr;
      curl_easy_getinfo(handle->easy, CURLINFO_REDIRECT_URL, &redirect_url);
      if (redirect_url != nullptr) {
        location = redirect_url;
      } else if (x.body_skipped) {
        // curl works the target out only once the headers are done, which a skipped body cut
        // short: the same resolution against the request's URL.
        location = resolveReference(url, x.headers.Get("Location"));
      }
    }
    impl_->release(std::move(handle));

    if (!outcome) return std::unexpected(transportError(first_method, url, outcome.error().Text()));

    if (isRedirect(x.status) && x.headers.Has("Location")) {
      if (location.empty()) {
        return std::unexpected(transportError(
            first_method, url,
            text::Cat("failed to parse Location header ", text::Quote(x.headers.Get("Location")))));
      }
      if (!opts.follow_redirects) {
        URLParts next;
        std::string where = parseURLParts(location, next) ? std::string() : next.authority;
        std::string why = opts.redirect_error ? opts.redirect_error(where)
                                              : text::Cat("redirects not allowed (to ", where, ")");
        return std::unexpected(transportError(first_method, location, why));
      }
      if (redirects >= opts.max_redirects) {
        return std::unexpected(transportError(
            first_method, location, text::Cat("stopped after ", opts.max_redirects, " redirects")));
      }
      ++redirects;
      // A redirect after a POST (or any 303) continues as a GET without the body.
      bool keep_method = x.status == 307 || x.status == 308;
      if (!keep_method && method != "GET" && method != "HEAD") {
        method = "GET";
        body = &kNoBody;
        changed_headers = *headers;
        changed_headers.Del("Content-Type");
        changed_headers.Del("Content-Length");
        headers = &changed_headers;
      }
      url = std::move(location);
      continue;
    }

    ClientResponse resp;
    resp.status = x.status;
    resp.headers = std::move(x.headers);
    resp.body = std::move(x.body);
    resp.body_error = std::move(*outcome);
    return resp;
  }
}

}  // namespace vek::net
