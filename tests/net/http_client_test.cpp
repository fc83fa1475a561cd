// The outbound client against our own server (plain HTTP) and the TLS test server: bodies
// and limits, redirects followed and refused, the dial hook, time-outs and cancellation.
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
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

std::int64_t queryInt(const Request& r, std::string_view key, std::int64_t def) {
  std::string prefix = std::string(key) + "=";
  std::size_t at = r.raw_query.find(prefix);
  if (at == std::string::npos) return def;
  return std::stoll(r.raw_query.substr(at + prefix.size()));
}

// /bytes?n=N: N bytes; /r/N: redirect to /r/N-1 until /r/0; /sleep?ms=N; /echo: the
// request line, headers and body; /move?to=URL&code=C: a redirect; /move-bare: 301 alone.
void handler(ResponseWriter& w, Request& r) {
  if (r.path == "/bytes") {
    (void)w.Write(std::string(static_cast<std::size_t>(queryInt(r, "n", 0)), 'b'));
  } else if (r.path.starts_with("/r/")) {
    int n = std::stoi(r.path.substr(3));
    if (n == 0) {
      (void)w.Write(text::Cat("arrived by ", r.method));
      return;
    }
    w.Header().Set("Location", text::Cat("/r/", n - 1));
    w.WriteHeader(static_cast<int>(queryInt(r, "code", 302)));
  } else if (r.path == "/sleep") {
    r.ctx.WaitUntil(Clock::now() + std::chrono::milliseconds(queryInt(r, "ms", 0)));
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

TEST_F(ClientTest, TimeoutsAndCancellation) {
  {
    ClientOptions o;
    o.response_header_timeout = 200ms;
    HttpClient c(o);
    auto t0 = Clock::now();
    auto r = get(c, srv_->URL("/sleep?ms=3000"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), text::Cat("Get ", text::Quote(srv_->URL("/sleep?ms=3000")),
                                          ": timeout awaiting response headers"));
    EXPECT_LT(Clock::now() - t0, 1500ms);
  }
  {
    ClientOptions o;
    o.total_timeout = 300ms;
    HttpClient c(o);
    auto t0 = Clock::now();
    auto r = get(c, srv_->URL("/sleep?ms=3000"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("timeout exceeded while awaiting headers"), std::string::npos);
    EXPECT_GE(Clock::now() - t0, 250ms);
    EXPECT_LT(Clock::now() - t0, 1500ms);
  }
  {
    HttpClient c({});
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto t0 = Clock::now();
    auto r = get(c, srv_->URL("/sleep?ms=3000"), 100, ctx);
    auto took = Clock::now() - t0;
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().ends_with(": context canceled")) << r.error().Text();
    EXPECT_LT(took, 400ms);
  }
  {
    HttpClient c({});
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 150ms);
    auto t0 = Clock::now();
    auto r = get(c, srv_->URL("/sleep?ms=3000"), 100, ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().ends_with(": context deadline exceeded")) << r.error().Text();
    EXPECT_LT(Clock::now() - t0, 500ms);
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
    EXPECT_LT(took, 1500ms);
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
