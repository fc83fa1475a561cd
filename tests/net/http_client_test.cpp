// The outbound client against our own server (plain HTTP) and the TLS test server: bodies
// and limits, redirects followed and refused, the dial hook, time-outs and cancellation.
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "support/tls_server.h"

namespace vek::net {
namespace {

using namespace std::chrono_literals;
using testsupport::ServerThread;
using testsupport::TestHttpServer;
using Clock = std::chrono::steady_clock;

using testsupport::QueryInt;

// Requests to /sleep that have reached the handler.
std::atomic<int> sleepers{0};

// /bytes?n=N: N bytes; /r/N: redirect to /r/N-1 until /r/0; /sleep?ms=N (or until the
// client goes away); /echo: the request line, headers and body; /move?to=URL&code=C: a
// redirect; /move-bare: 301 alone.
void handler(ResponseWriter& w, Request& r) {
  if (r.path == "/bytes") {
    (void)w.Write(std::string(static_cast<std::size_t>(QueryInt(r, "n", 0)), 'b'));
  } else if (r.path.starts_with("/r/")) {
    int n = std::stoi(r.path.substr(3));
    if (n == 0) {
      (void)w.Write(text::Cat("arrived by ", r.method));
      return;
    }
    w.Header().Set("Location", text::Cat("/r/", n - 1));
    w.WriteHeader(static_cast<int>(QueryInt(r, "code", 302)));
  } else if (r.path == "/sleep") {
    ++sleepers;
    r.ctx.WaitUntil(Clock::now() + std::chrono::milliseconds(QueryInt(r, "ms", 0)));
    (void)w.Write("slept");
  } else if (r.path == "/move") {
    std::string to = r.raw_query.substr(r.raw_query.find("to=") + 3);
    w.Header().Set("Location", to);
    w.WriteHeader(301);
  } else if (r.path == "/move-bare") {
    w.WriteHeader(301);
  } else {
    auto body = r.ReadBody(1 << 20);
    std::string out = text::Cat(r.method, " ", r.target, "\n");
    for (const auto& [k, v] : r.headers.All()) out += k + ": " + v + "\n";
    out += "\n" + std::string(body ? body->data : "");
    (void)w.Write(out);
  }
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ServerThread::Start(handler);
    ASSERT_TRUE(s) << s.error().Text();
    srv_ = std::move(*s);
  }
  Result<ClientResponse> get(HttpClient& c, const std::string& url, std::size_t max_body = 1 << 20,
                             const Context& ctx = Context::Background()) {
    ClientRequest req;
    req.url = url;
    return c.Do(ctx, req, max_body);
  }
  std::unique_ptr<ServerThread> srv_;
};

TEST_F(ClientTest, GetAndPostSendOnlyWhatWasAsked) {
  HttpClient c({});
  auto r = get(c, srv_->URL("/echo?x=1"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("content-length"), std::to_string(r->body.size()));
  EXPECT_TRUE(r->body.starts_with("GET /echo?x=1\n")) << r->body;
  EXPECT_EQ(r->body.find("Accept"), std::string::npos) << r->body;
  EXPECT_FALSE(r->body_error);

  ClientRequest post;
  post.method = "POST";
  post.url = srv_->URL("/echo");
  post.headers.Set("Content-Type", "application/timestamp-query");
  post.body = std::string(2000, 'q');  // large enough that curl would add "Expect" itself
  auto p = c.Do(Context::Background(), post, 1 << 20);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_NE(p->body.find("Content-Type: application/timestamp-query\n"), std::string::npos);
  EXPECT_NE(p->body.find("Content-Length: 2000\n"), std::string::npos);
  EXPECT_EQ(p->body.find("Expect"), std::string::npos);
  EXPECT_TRUE(p->body.ends_with("\n\n" + post.body));
}

TEST_F(ClientTest, BodyIsCutAtOneByteOverTheLimit) {
  HttpClient c({});
  const std::pair<int, std::size_t> cases[] = {{10, 10}, {11, 11}, {12, 11}, {1 << 20, 11}, {0, 0}};
  for (const auto& [n, want] : cases) {
    auto r = get(c, srv_->URL(text::Cat("/bytes?n=", n)), 10);
    ASSERT_TRUE(r) << n << ": " << r.error().Text();
    EXPECT_EQ(r->body.size(), want) << n;
    EXPECT_FALSE(r->body_error) << n;
  }
}

TEST_F(ClientTest, RedirectsFollowedUpToTheLimit) {
  HttpClient c({});
  auto ok = get(c, srv_->URL("/r/10"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "arrived by GET");

  auto too_many = get(c, srv_->URL("/r/11"));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Text(),
            text::Cat("Get ", text::Quote(srv_->URL("/r/0")), ": stopped after 10 redirects"));

  ClientRequest post;  // a 302 after a POST continues as a GET; a 307 keeps the POST
  post.method = "POST";
  post.url = srv_->URL("/r/1");
  post.body = "x";
  auto as_get = c.Do(Context::Background(), post, 100);
  ASSERT_TRUE(as_get);
  EXPECT_EQ(as_get->body, "arrived by GET");
  post.url = srv_->URL("/r/1?code=307");
  auto kept = c.Do(Context::Background(), post, 100);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->body, "arrived by POST");
}

TEST_F(ClientTest, RefusedRedirects) {
  ClientOptions o;
  o.follow_redirects = false;
  o.redirect_error = [](std::string_view host) {
    return text::Cat("did:web: redirects not allowed (to ", host, ")");
  };
  HttpClient c(o);
  auto abs = get(c, srv_->URL("/move?to=https://elsewhere.test:8443/doc.json"));
  ASSERT_FALSE(abs);
  EXPECT_EQ(abs.error().Text(),
            "Get \"https://elsewhere.test:8443/doc.json\": did:web: redirects not allowed (to "
            "elsewhere.test:8443)");
  auto rel = get(c, srv_->URL("/move?to=/other"));
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Text(),
            text::Cat("Get ", text::Quote(srv_->URL("/other")),
                      ": did:web: redirects not allowed (to ", srv_->Addr(), ")"));
  auto bare = get(c, srv_->URL("/move-bare"));
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_EQ(bare->status, 301);
}

// Each time-out ends a request the server would answer only after a minute: each must end
// it well before that.
TEST_F(ClientTest, TimeoutsAndCancellation) {
  const std::string slow = srv_->URL("/sleep?ms=60000");
  {
    ClientOptions o;
    o.response_header_timeout = 200ms;
    HttpClient c(o);
    auto t0 = Clock::now();
    auto r = get(c, slow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              text::Cat("Get ", text::Quote(slow), ": timeout awaiting response headers"));
    EXPECT_GE(Clock::now() - t0, 150ms);
    EXPECT_LT(Clock::now() - t0, 20s);
  }
  {
    ClientOptions o;
    o.total_timeout = 300ms;
    HttpClient c(o);
    auto t0 = Clock::now();
    auto r = get(c, slow);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("timeout exceeded while awaiting headers"), std::string::npos);
    EXPECT_GE(Clock::now() - t0, 250ms);
    EXPECT_LT(Clock::now() - t0, 20s);
  }
  {
    HttpClient c({});
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    const int before = sleepers.load();
    std::thread canceller([&, cancel = cancel] {  // once the request is under way
      for (int i = 0; i < 3000 && sleepers.load() == before; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      cancel();
    });
    auto t0 = Clock::now();
    auto r = get(c, slow, 100, ctx);
    auto took = Clock::now() - t0;
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_GT(sleepers.load(), before);
    EXPECT_TRUE(r.error().Text().ends_with(": context canceled")) << r.error().Text();
    EXPECT_LT(took, 40s);
  }
  {
    HttpClient c({});
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 150ms);
    auto t0 = Clock::now();
    auto r = get(c, slow, 100, ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().ends_with(": context deadline exceeded")) << r.error().Text();
    EXPECT_LT(Clock::now() - t0, 20s);
  }
}

TEST_F(ClientTest, TransportErrorNamesMethodAndURL) {
  HttpClient c({});
  std::string url = srv_->URL("/x");
  srv_.reset();  // nothing listens there now
  ClientRequest req;
  req.method = "POST";
  req.url = url;
  auto r = c.Do(Context::Background(), req, 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("Post " + text::Quote(url) + ": ")) << r.error().Text();
}

TEST_F(ClientTest, ProxyEnvironmentIsIgnored) {
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  HttpClient c({});
  auto r = get(c, srv_->URL("/bytes?n=3"));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "bbb");
}

TEST_F(ClientTest, UnwantedBodiesAreSkippedAndRedirectsStillFollowed) {
  HttpClient c({});
  ClientRequest req;
  req.url = srv_->URL("/r/3");
  req.want_body = [](int status, const Headers&) { return status == 200; };
  auto r = c.Do(Context::Background(), req, 100);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "arrived by GET");

  req.url = srv_->URL("/bytes?n=5");
  req.want_body = [](int, const Headers& h) { return h.Get("Content-Length") == "4"; };
  auto skipped = c.Do(Context::Background(), req, 100);
  ASSERT_TRUE(skipped) << skipped.error().Text();
  EXPECT_EQ(skipped->status, 200);
  EXPECT_EQ(skipped->headers.Get("Content-Length"), "5");
  EXPECT_EQ(skipped->body, "");
  EXPECT_FALSE(skipped->body_error);
}

TEST(ParseURL, TheWholeURLBeforeAnythingIsSent) {
  struct Case {
    std::string url;
    std::string error;  // empty: parses
    std::string authority = "";
    std::uint16_t port = 0;
  } cases[] = {
      {"http://127.0.0.1:18660/tsa", "", "127.0.0.1:18660", 18660},
      {"https://issuer.test/x?y=%2F#frag", "", "issuer.test", 443},
      {"HTTP://[::1]:8080/", "", "[::1]:8080", 8080},
      {"http://user:p%40ss@host.test", "", "host.test", 80},
      {"http://127.0.0.1:abc/tsa", "invalid port \":abc\" after host"},
      {"http://127.0.0.1:65536/", "invalid port \":65536\" after host"},
      {"http://[::1/tsa", "missing ']' in host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {"http://[zz]/", "invalid IPv6 address \"zz\" in host"},
      {"127.0.0.1:18660/tsa", "missing protocol scheme"},
      {"://127.0.0.1/", "missing protocol scheme"},
      {"ftp://127.0.0.1/tsa", "unsupported protocol scheme \"ftp\""},
      {"http://a b/tsa", "invalid character \" \" in host name"},
      {"http://::1/tsa", "invalid character \":\" in host name"},
      {"http:///tsa", "missing host"},
      {"http://127.0.0.1:18660/%zz", "invalid URL escape \"%zz\""},
      {"http://127.0.0.1/a?b=%2", "invalid URL escape \"%2\""},
      {"http://127.0.0.1/a b", "invalid character \" \" in URL"},
      {"http://127.0.0.1/\x7f", "invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseURL(c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(u) << u.error().Text();
      EXPECT_EQ(u->authority, c.authority);
      EXPECT_EQ(u->port, c.port);
    } else {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().Text(), text::Cat("parse ", text::Quote(c.url), ": ", c.error));
    }
  }
  // The client refuses such a URL itself, before any connection.
  HttpClient client({});
  ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:9/%zz";
  auto r = client.Do(Context::Background(), req, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Post \"http://127.0.0.1:9/%zz\": invalid URL escape \"%zz\"");
}

// ---- against a raw loopback peer ------------------------------------------------------------

// Accepts connections one after another on 127.0.0.1 and hands each, with its number from
// 0, to `serve` on the peer's thread.
class RawPeer {
 public:
  explicit RawPeer(std::function<void(int fd, int n)> serve) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listen";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      for (int n = 0;; ++n) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;  // the listener was shut down
        serve(fd, n);
        ::close(fd);
      }
    });
  }
  ~RawPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string URL(std::string_view path) const {
    return text::Cat("http://127.0.0.1:", port_, path);
  }

  // Reads up to the end of a request head (requests here have no body).
  static bool ReadHead(int fd) {
    std::string got;
    char buf[1024];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  static void Send(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // How long until the client closed the connection, or nothing within `limit`.
  static std::optional<Clock::duration> WaitForClose(int fd, Clock::duration limit) {
    const auto t0 = Clock::now();
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t0 + limit - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c;
      ssize_t n = ::recv(fd, &c, 1, 0);
      if (n <= 0) return Clock::now() - t0;
    }
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// curl looks at a connection's age only when it is about to reuse it; the client closes an
// idle one itself, once it has been idle for the limit.
TEST(ClientIdleTest, IdleConnectionIsClosedEvenWhenNeverReused) {
  std::promise<std::optional<Clock::duration>> first_closed;
  auto closed = first_closed.get_future();
  RawPeer peer([&](int fd, int n) {
    for (int i = 0; i < (n == 0 ? 2 : 1); ++i) {  // the first connection serves two requests
      if (!RawPeer::ReadHead(fd)) return;
      RawPeer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
    if (n == 0) first_closed.set_value(RawPeer::WaitForClose(fd, 60s));
  });
  ClientOptions o;
  o.idle_conn_timeout = 300ms;
  HttpClient c(o);
  ClientRequest req;
  req.url = peer.URL("/");
  for (int i = 0; i < 2; ++i) {  // the second request reuses the connection
    auto r = c.Do(Context::Background(), req, 10);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "ok");
  }
  auto after = closed.get();
  ASSERT_TRUE(after) << "the idle connection was still open after a minute";
  EXPECT_GE(*after, 250ms);
  EXPECT_LT(*after, 30s);
  // A request after that opens a new connection.
  auto again = c.Do(Context::Background(), req, 10);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->body, "ok");
}

// A refusal that announces a body and then stalls: the status decides, the body is not
// waited for.
TEST(ClientBodyTest, StatusIsCheckedBeforeAStalledBody) {
  RawPeer peer([](int fd, int) {
    if (!RawPeer::ReadHead(fd)) return;
    RawPeer::Send(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\nabc");
    (void)RawPeer::WaitForClose(fd, 60s);
  });
  ClientOptions o;
  o.total_timeout = 90s;
  HttpClient c(o);
  ClientRequest req;
  req.url = peer.URL("/");
  req.want_body = [](int status, const Headers&) { return status == 200; };
  auto t0 = Clock::now();
  auto r = c.Do(Context::Background(), req, 1000);
  auto took = Clock::now() - t0;
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->headers.Get("Content-Length"), "100");
  EXPECT_EQ(r->body, "");
  EXPECT_FALSE(r->body_error);
  EXPECT_LT(took, 30s);  // waiting for the body would take a minute
}

// ---- against the TLS test server --------------------------------------------------------

class TlsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestHttpServer::Options o;
    o.dns_names = {"issuer.test"};
    auto s = TestHttpServer::Start(
        [](ResponseWriter& w, Request& r) {
          if (r.path == "/short") {
            w.Header().Set("Content-Length", "100");
            (void)w.Write(std::string(50, 's'));
            return;
          }
          (void)w.Write(text::Cat("tls ", r.path));
        },
        o);
    ASSERT_TRUE(s) << s.error().Text();
    tls_ = std::move(*s);
  }
  // Routes every host to the test server and records what it was asked for.
  ClientOptions options() {
    ClientOptions o;
    o.ca_file = tls_->CAFile();
    auto hook = tls_->DialHook();
    o.dial = [this, hook](const Context& ctx, std::string_view host, std::uint16_t port) {
      {
        std::lock_guard lock(mu_);
        dialed_.push_back(text::Cat(host, ":", port));
      }
      return hook(ctx, host, port);
    };
    return o;
  }
  std::unique_ptr<TestHttpServer> tls_;
  std::mutex mu_;
  std::vector<std::string> dialed_;
};

TEST_F(TlsClientTest, DialHookAndVerifiedTls) {
  HttpClient c(options());
  ClientRequest req;
  req.url = "https://issuer.test/.well-known/did.json";  // not in DNS: only the hook reaches it
  auto r = c.Do(Context::Background(), req, 1000);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "tls /.well-known/did.json");
  auto again = c.Do(Context::Background(), req, 1000);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(dialed_, std::vector<std::string>{"issuer.test:443"});  // the connection was reused
  EXPECT_EQ(tls_->Connections(), 1);
}

TEST_F(TlsClientTest, CertificateMustMatchAndBeTrusted) {
  {
    HttpClient c(options());
    ClientRequest req;
    req.url = "https://other.test/x";  // the certificate names issuer.test only
    auto r = c.Do(Context::Background(), req, 1000);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("Get \"https://other.test/x\": ")) << r.error().Text();
  }
  {
    ClientOptions o = options();
    o.ca_file.clear();  // the system store does not know the test CA
    HttpClient c(o);
    ClientRequest req;
    req.url = "https://issuer.test/x";
    auto r = c.Do(Context::Background(), req, 1000);
    ASSERT_FALSE(r);
  }
}

TEST_F(TlsClientTest, DialHookErrorIsTheTransportError) {
  ClientOptions o = options();
  o.dial = [](const Context&, std::string_view host, std::uint16_t) -> Result<int> {
    return Fail(
        text::Cat("safeDial: ", text::Quote(host), " resolves to private address 10.0.0.1"));
  };
  HttpClient c(o);
  ClientRequest req;
  req.url = "https://issuer.test/.well-known/did.json";
  auto r = c.Do(Context::Background(), req, 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "Get \"https://issuer.test/.well-known/did.json\": safeDial: \"issuer.test\" resolves "
            "to private address 10.0.0.1");
}

// The dial hook looks the name up again; that look-up counts against the exchange's
// overall limit, so a name server that takes longer ends the exchange at the limit.
TEST_F(TlsClientTest, DialLookupCountsAgainstTheOverallLimit) {
  ClientOptions o = options();
  o.total_timeout = 300ms;
  o.dial = [](const Context& ctx, std::string_view host, std::uint16_t) -> Result<int> {
    ctx.WaitUntil(Clock::now() + 60s);  // a slow name server, as long as the context allows
    return Fail(text::Cat("lookup ", host, ": ", ctx.Err() ? ctx.Err()->Text() : "answered"));
  };
  HttpClient c(o);
  ClientRequest req;
  req.url = "https://issuer.test/.well-known/did.json";
  const auto start = Clock::now();
  auto r = c.Do(Context::Background(), req, 1000);
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_EQ(
      r.error().Text(),
      "Get \"https://issuer.test/.well-known/did.json\": lookup issuer.test: context deadline "
      "exceeded");
}

// A peer that accepts the connection but never answers the TLS hello.
TEST_F(TlsClientTest, SilentPeerHitsTheHandshakeTimeout) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::uint16_t port = ntohs(a.sin_port);
  for (bool hook : {true, false}) {
    SCOPED_TRACE(hook ? "dial hook" : "curl connects");
    ClientOptions o;
    o.tls_handshake_timeout = 200ms;
    o.connect_timeout = 150ms;  // the TCP part is quick: only the handshake may run out
    if (hook) o.dial = testsupport::DialLoopback(port);
    HttpClient c(o);
    ClientRequest req;
    req.url =
        hook ? std::string("https://issuer.test/x") : text::Cat("https://127.0.0.1:", port, "/x");
    auto t0 = Clock::now();
    auto r = c.Do(Context::Background(), req, 100);
    auto took = Clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), text::Cat("Get ", text::Quote(req.url), ": TLS handshake timeout"));
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 20s);  // the peer never answers
  }
  ::close(listener);
}

TEST_F(TlsClientTest, ShortBodyIsABodyError) {
  HttpClient c(options());
  ClientRequest req;
  req.url = "https://issuer.test/short";
  auto r = c.Do(Context::Background(), req, 1000);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("Content-Length"), "100");
  EXPECT_EQ(r->body.size(), 50u);
  ASSERT_TRUE(r->body_error);
  EXPECT_FALSE(r->body_error->Text().empty());
}

}  // namespace
}  // namespace vek::net
