// The service binary end to end: start-up and exit paths, the verify endpoint, the
// protected routes, metrics and the rate limiter, over real HTTP on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "e2e/harness.h"
#include "mint/mint.h"

namespace vek::e2e {
namespace {

using namespace std::chrono_literals;

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

struct Chain {
  std::vector<mint::KeyPair> keys;
  types::ChainBundle bundle;
  std::string body;
};

// Generates one more key pair than `receipts` (the default of 2 gives three keys) and mints a
// chain with SimpleChain for "/files/read" and "user:alice" at the current time. Each call makes
// fresh keys, and the tests treat every call as a new invocation with a jti the service has not
// yet seen.
Chain ValidChain(int receipts = 2) {
  Chain c;
  for (int i = 0; i <= receipts; ++i) c.keys.push_back(mint::KeyPair::Generate());
  c.bundle = mint::SimpleChain(c.keys, "/files/read", "user:alice", Now());
  c.body = mint::EncodeVerifyRequest(c.bundle, false);
  return c;
}

// A request as Http() makes it, from the loopback address `from`, so that the rate limiter
// sees it as another client.
std::optional<Response> HttpFrom(const std::string& from, int port, const std::string& method,
                                 const std::string& target, const std::string& body = "") {
  // Builds the request by hand. With "Connection: close" the service ends the connection after its
  // answer, so the read can stop at end of stream.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // An empty POST still carries "Content-Length: 0", so the service sees an explicit empty body
  // rather than a request with no length.
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  // Connects from the given loopback source address. A negative descriptor means the connect
  // failed, and the function then returns nullopt without sending anything.
  const int fd = ConnectLoopbackFrom(port, from);
  if (fd < 0) return std::nullopt;
  // The response is read only if the whole request went out, with ten seconds allowed for it.
  auto r = SendAll(fd, req) ? ReadResponseOn(fd, 10s) : std::nullopt;
  ::close(fd);
  return r;
}

// The exact body of a successful verify, including the trailing newline. chain_depth comes from
// the bundle's receipt count, not from the argument given to ValidChain, and the root principal is
// the DID of keys[0].
std::string ExpectedValid(const Chain& c) {
  return "{\"valid\":true,\"context\":{\"root_principal\":\"" + c.keys[0].DID() +
         "\",\"leaf_policy\":{},\"chain_depth\":" + std::to_string(c.bundle.Receipts.size()) +
         "}}\n";
}

// Each case sets one malformed variable. The service must exit 1 and log the failure on standard
// error, with the bad value quoted inside the quoted error field (hence the escaped quotes). It
// must write nothing to standard output.
TEST(Startup, BadConfigurationExitsOneOnStandardError) {
  struct Case {
    std::string var, value, error;
  } cases[] = {
      {"DID_CACHE_SIZE", "4.2", "DID_CACHE_SIZE: must be an integer, got \\\"4.2\\\""},
      // Would answer one request and then refuse every later one.
      {"RATE_LIMIT_PER_IP", "-5",
       "RATE_LIMIT_PER_IP: must be a positive number or inf, got \\\"-5\\\""},
  };
  for (const auto& c : cases) {
    Process p(ServiceBinary(), {{c.var, c.value}});
    ASSERT_EQ(p.Wait(10s), 1) << c.var;
    EXPECT_NE(p.Stderr().find("level=ERROR msg=\"config load failed\" error=\"" + c.error + "\""),
              std::string::npos)
        << p.Stderr();
    EXPECT_EQ(p.Stdout(), "");
  }
}

// These settings parse but make a collaborator fail while the service is being built. Each case
// must exit 1 and still log its record.
TEST(Startup, FatalCollaboratorFailures) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string record;
  } cases[] = {
      {{{"DID_CACHE_SIZE", "0"}}, "msg=\"resolver init failed\""},
      {{{"TSA_ROOT_CERT_PEM", "not a certificate"}},
       "msg=\"TSA_ROOT_CERT_PEM: no valid certificates found in PEM data\""},
      {{{"METRICS_ADDR", "not-an-address"}}, "msg=\"metrics server failed to start\""},
      {{{"NONCE_STORE_BACKEND", "redis"}, {"REDIS_URL", "redis://127.0.0.1:1"}},
       "msg=\"nonce store init failed\" backend=redis"},
  };
  for (auto& c : cases) {
    // Each case gets a free port of its own, so a port clash cannot be the cause of the failure.
    c.env["LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(FreePort());
    Process p(ServiceBinary(), c.env);
    // Twenty seconds are allowed here, twice the wait used for the plain configuration failures.
    ASSERT_EQ(p.Wait(20s), 1) << c.record;
    EXPECT_TRUE(p.WaitForOutput(c.record, 5s)) << p.Stdout();
  }
}

// The test listens on the port before the service starts, so the service's own bind must fail.
// Both the "listening" record and the "exited unexpectedly" record must appear, in that order, and
// the exit status must be 1.
TEST(Startup, PortInUseIsReportedAfterListening) {
  int port = FreePort();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  Process p(ServiceBinary(), {{"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)}});
  // The blocking socket is closed only after the service has exited, so the port stays taken for
  // the service's whole life.
  EXPECT_EQ(p.Wait(10s), 1);
  ::close(fd);
  std::string out = p.Stdout();
  auto listening = out.find("msg=\"vek-verify listening\"");
  auto exited = out.find("msg=\"server exited unexpectedly\"");
  ASSERT_NE(listening, std::string::npos) << out;
  ASSERT_NE(exited, std::string::npos) << out;
  EXPECT_LT(listening, exited);
}

// An address no listener could take is refused before anything is built or said to listen;
// one that parses but cannot be bound still fails after "listening" (above).
TEST(Startup, ListenAddressWithoutHostPortIsRefusedBeforeListening) {
  // Three forms without a usable host:port pair: a bare port, a host with no port, and an empty
  // host with a port name. NONCE_STORE_BACKEND=memory is set so that a missing nonce-store record
  // shows the collaborators were never built.
  for (std::string addr : {"8080", "127.0.0.1", ":http"}) {
    Process p(ServiceBinary(), {{"LISTEN_ADDR", addr}, {"NONCE_STORE_BACKEND", "memory"}});
    ASSERT_EQ(p.Wait(10s), 1) << addr;
    std::string out = p.Stdout();
    // Only the start of the error text is matched; the rest after "address X: " is left unchecked.
    EXPECT_NE(out.find("level=ERROR msg=\"listen address invalid\" addr=" + addr +
                       " error=\"listen tcp: address " + addr + ": "),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("vek-verify listening"), std::string::npos) << out;
    EXPECT_EQ(out.find("nonce replay protection enabled"), std::string::npos)
        << "refused before the collaborators are built";
  }
}

TEST(Startup, HelpVersionAndOtherArguments) {
  // RATE_LIMIT_PER_IP is invalid on purpose: --help still exits 0 with nothing on standard error,
  // which shows the settings are not read for it.
  Process help(ServiceBinary(), {{"RATE_LIMIT_PER_IP", "not-a-number"}}, {"--help"});
  ASSERT_EQ(help.Wait(10s), 0);
  EXPECT_TRUE(help.Stdout().starts_with("vek-verify ")) << help.Stdout();
  // The help text lists LISTEN_ADDR with its default of :8080 on an indented line.
  EXPECT_NE(help.Stdout().find("\n  LISTEN_ADDR=:8080 "), std::string::npos);
  EXPECT_EQ(help.Stderr(), "") << "the settings are not read";

  Process version(ServiceBinary(), {}, {"--version"});
  ASSERT_EQ(version.Wait(10s), 0);
  EXPECT_TRUE(version.Stdout().starts_with("vek-verify ")) << version.Stdout();

  int port = FreePort();
  // Any other argument exits 2 with a two-line usage message on standard error, even with a valid
  // LISTEN_ADDR on a free port.
  Process other(ServiceBinary(), {{"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)}},
                {"--listen=:9090"});
  ASSERT_EQ(other.Wait(10s), 2);
  EXPECT_EQ(other.Stderr(),
            "vek-verify: unknown argument \"--listen=:9090\"\n"
            "Usage: vek-verify [--help | --version]\n");
  EXPECT_EQ(other.Stdout(), "");
}

// A misspelt setting is named at start with the one it resembles, never with its value; with a
// bad value beside it, the warning comes first, on standard error with the failure.
TEST(Startup, UnknownSettingsAreWarnedAbout) {
  // REDIS_SENTINEL and VEK_ADMIN_TOKN are near-misses of known settings. SERVER_NAME and
  // LISTEN_FDS must be ignored without any warning, and the token's value must never reach the
  // log.
  auto s = StartService({{"REDIS_SENTINEL", "10.0.0.1:26379"},
                         {"VEK_ADMIN_TOKN", "do-not-log-me"},
                         {"SERVER_NAME", "cgi"},
                         {"LISTEN_FDS", "1"}});
  std::string out = s.proc->Stdout();
  EXPECT_NE(out.find("level=WARN msg=\"unknown setting ignored\" name=REDIS_SENTINEL "
                     "closest=REDIS_SENTINELS\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("msg=\"unknown setting ignored\" name=VEK_ADMIN_TOKN closest=VEK_ADMIN_TOKEN"),
            std::string::npos);
  EXPECT_EQ(out.find("do-not-log-me"), std::string::npos);
  EXPECT_EQ(out.find("SERVER_NAME"), std::string::npos);
  EXPECT_EQ(out.find("LISTEN_FDS"), std::string::npos);
  // Unknown settings are reported before the service says it is listening.
  EXPECT_LT(out.find("unknown setting ignored"), out.find("vek-verify listening"));

  // With the redis backend this run fails while loading configuration. The misspelt name must
  // still be warned about on standard error, ahead of the failure record.
  Process bad(ServiceBinary(), {{"NONCE_STORE_BACKEND", "redis"}, {"REDIS_SENTINEL", "x:1"}});
  ASSERT_EQ(bad.Wait(10s), 1);
  std::string err = bad.Stderr();
  auto warned = err.find("msg=\"unknown setting ignored\" name=REDIS_SENTINEL");
  auto failed = err.find("msg=\"config load failed\"");
  ASSERT_NE(warned, std::string::npos) << err;
  ASSERT_NE(failed, std::string::npos) << err;
  EXPECT_LT(warned, failed);
}

TEST(Startup, JsonLogsAndDefaultsRecords) {
  // Port 0 in METRICS_ADDR lets the system pick a port; the service is started with JSON logs
  // here.
  auto s = StartService({{"LOG_FORMAT", "json"}, {"METRICS_ADDR", "127.0.0.1:0"}});
  ASSERT_TRUE(s.proc->WaitForOutput("\"msg\":\"metrics server listening\"", 5s));
  std::string out = s.proc->Stdout();
  // The record's capacity follows from the global rate limit (1,000 a second for the hour
  // and the minute a jti can be kept, plus the burst), at 20 bytes an entry.
  EXPECT_NE(out.find("\"msg\":\"nonce replay protection enabled\",\"backend\":\"memory\","
                     "\"max_entries\":3662000,\"ttl_secs\":3600,\"max_ttl_secs\":3600,"
                     "\"bytes_at_capacity\":73240000}"),
            std::string::npos)
      << out;
  // The defaults are 100 requests a second per address and 1,000 globally, with proxy headers not
  // trusted.
  EXPECT_NE(out.find("\"msg\":\"rate limiting enabled\",\"per_ip_rps\":100,\"global_rps\":1000,"
                     "\"trust_proxy\":false"),
            std::string::npos);
  // The metrics record shows the port actually bound.
  auto pos = out.find("\"msg\":\"metrics server listening\",\"addr\":\"127.0.0.1:");
  ASSERT_NE(pos, std::string::npos) << out;
  EXPECT_EQ(out.find("127.0.0.1:0\""), std::string::npos);
}

TEST(Lifecycle, SigtermAnswersTheRequestInProgressThenExitsZero) {
  auto s = StartService();
  Chain c = ValidChain();
  // Start a request whose body is still on its way when the signal arrives.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(s.port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The interim answer to the expectation shows that the service has read the head and
  // waits for the body.
  std::string head =
      "POST /verify HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
      std::to_string(c.body.size()) + "\r\n\r\n";
  ASSERT_TRUE(SendAll(fd, head));
  auto interim = ReadResponseOn(fd, 10s);
  ASSERT_TRUE(interim);
  ASSERT_EQ(interim->status, 100);
  // Only the first ten bytes of the body go out before SIGTERM, so the request is still incomplete
  // when the drain starts.
  ASSERT_TRUE(SendAll(fd, c.body.substr(0, 10)));
  s.proc->Signal(SIGTERM);
  // Waiting for the drain record makes sure the rest of the body arrives strictly after shutdown
  // has begun.
  ASSERT_TRUE(s.proc->WaitForOutput("shutdown signal received, draining in-flight requests", 10s));
  // The rest of the body comes a while into the drain.
  std::this_thread::sleep_for(300ms);
  std::string rest = c.body.substr(10);
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
  std::string got;
  char buf[4096];
  // The response is read until the service closes the connection, since this request did not ask
  // for Connection: close.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
  EXPECT_NE(got.find(ExpectedValid(c)), std::string::npos) << got;
  // A request completed during the drain still gets a full 200 answer, and the process then exits
  // 0.
  EXPECT_EQ(s.proc->Wait(10s), 0);
  std::string out = s.proc->Stdout();
  // The drain record reports a 30s timeout, which is the default when none is configured.
  EXPECT_NE(out.find("msg=\"shutdown signal received, draining in-flight requests\" timeout=30s"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("msg=\"vek-verify shut down cleanly\""), std::string::npos) << out;
}

TEST(Routes, UnknownPathsRedirectsAndMethods) {
  auto s = StartService();
  // Unknown paths get a plain-text 404 with nosniff set.
  auto r = Http(s.port, "GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  EXPECT_EQ(r->Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Header("x-content-type-options"), "nosniff");

  // A path missing its trailing slash is redirected with the query kept. A doubled slash is
  // cleaned to the single-slash path.
  r = Http(s.port, "GET", "/mcp?x=1");
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->Header("location"), "/mcp/?x=1");
  r = Http(s.port, "GET", "//verify");
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->Header("location"), "/verify");

  // GET on /verify is refused with 405.
  r = Http(s.port, "GET", "/verify");
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->body, "method not allowed\n");
  // /healthz answers GET, POST and HEAD alike; HEAD gets the same status with an empty body.
  for (const char* m : {"GET", "POST", "HEAD"}) {
    r = Http(s.port, m, "/healthz");
    ASSERT_TRUE(r) << m;
    EXPECT_EQ(r->status, 200) << m;
    EXPECT_EQ(r->body, std::string(m) == "HEAD" ? "" : "{\"status\":\"ok\"}\n") << m;
  }
  r = Http(s.port, "GET", "/readyz");
  EXPECT_EQ(r->body, "{\"status\":\"ready\"}\n");
}

TEST(Verify, ValidThenReplayedThenRefusals) {
  auto s = StartService();
  Chain c = ValidChain(3);
  // The first submission of a three-receipt chain is accepted.
  auto r = Http(s.port, "POST", "/verify", c.body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("content-type"), "application/json");
  EXPECT_EQ(r->body, ExpectedValid(c));

  // Resending the identical body reuses its jti. It is refused with 409, and the refusal is logged
  // with the jti.
  r = Http(s.port, "POST", "/verify", c.body);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(
      r->body,
      "{\"detail\":\"nonce replay detected: this invocation JTI has already been consumed\","
      "\"error\":\"REPLAY_DETECTED\",\"suggestion\":\"Generate a new invocation with a unique "
      "jti.\"}\n");
  EXPECT_TRUE(s.proc->WaitForOutput("msg=\"nonce replay detected\" jti=inv:", 5s));

  // An empty body fails to decode, and the decoder's "EOF" text is sent back as the error.
  r = Http(s.port, "POST", "/verify", "");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "{\"error\":\"EOF\"}\n");
}

TEST(Verify, InvalidChainIsAnsweredAndDoesNotConsumeItsJti) {
  auto s = StartService();
  Chain c = ValidChain(2);
  types::ChainBundle broken = c.bundle;
  // Swapping the first two receipts breaks the chain's order. The service still answers 200, with
  // valid false and the CHAIN_STRUCTURE code.
  std::swap(broken.Receipts[0], broken.Receipts[1]);
  auto r = Http(s.port, "POST", "/verify", mint::EncodeVerifyRequest(broken, false));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // rfind with position 0 serves as a prefix check on the body.
  EXPECT_EQ(r->body.rfind("{\"valid\":false,\"error\":{\"code\":\"CHAIN_STRUCTURE\"", 0), 0u)
      << r->body;
  // The same invocation is then accepted, which shows that a failed verification does not record
  // its jti.
  r = Http(s.port, "POST", "/verify", c.body);  // same invocation, now in a valid bundle
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, ExpectedValid(c));
}

TEST(Verify, BodyLimit) {
  Chain c = ValidChain(1);
  // The limit is exactly the size of a valid body, so that body just fits.
  std::int64_t limit = static_cast<std::int64_t>(c.body.size());
  auto s = StartService({{"MAX_BODY_BYTES", std::to_string(limit)}});
  auto r = Http(s.port, "POST", "/verify", c.body);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, ExpectedValid(c));
  // The same object with one blank before it needs one byte more.
  Chain d = ValidChain(1);
  std::string padded = " " + d.body;
  // resize makes the body exactly limit + 1 bytes, whatever the length of d.body.
  padded.resize(static_cast<std::size_t>(limit) + 1, ' ');
  r = Http(s.port, "POST", "/verify", padded);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "{\"error\":\"http: request body too large\"}\n");

  // With a limit of 0, an empty body still reaches the decoder and yields EOF, while the two-byte
  // "{}" is over the limit.
  auto zero = StartService({{"MAX_BODY_BYTES", "0"}});
  EXPECT_EQ(Http(zero.port, "POST", "/verify", "")->body, "{\"error\":\"EOF\"}\n");
  EXPECT_EQ(Http(zero.port, "POST", "/verify", "{}")->body,
            "{\"error\":\"http: request body too large\"}\n");
}

TEST(ProtectedRoutes, Answers) {
  // A nonce store of two entries, so that capacity can be reached within this test.
  auto s = StartService({{"NONCE_STORE_MAX_ENTRIES", "2"}});
  Chain c = ValidChain(2);
  std::string header = mint::EncodeBundleHeader(c.bundle);

  auto r = Http(s.port, "POST", "/mcp/tools/call", "{}");
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body,
            "{\"error\":\"Missing X-VEK-Bundle header — VEK verification is required on this "
            "route.\"}\n");

  // A stray "=" makes the header fail to decode. The 400 carries a JSON-shaped body but is
  // labelled text/plain.
  r = Http(s.port, "POST", "/a2a/x", "", {{"X-VEK-Bundle", header + "="}});
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "{\"error\":\"X-VEK-Bundle header is not valid base64url JSON\"}\n");
  EXPECT_EQ(r->Header("content-type"), "text/plain; charset=utf-8");

  types::ChainBundle broken = c.bundle;
  broken.Receipts.pop_back();
  // The header name is matched without regard to case. Dropping the last receipt gives a 403 with
  // INVOKER_MISMATCH.
  r = Http(s.port, "GET", "/a2a/", "", {{"x-vek-bundle", mint::EncodeBundleHeader(broken)}});
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body.rfind("{\"valid\":false,\"error\":{\"code\":\"INVOKER_MISMATCH\"", 0), 0u)
      << r->body;

  // A valid bundle gets the stub answer. Sending it again is a replay, because the protected
  // routes record jtis in the same store as /verify.
  r = Http(s.port, "POST", "/mcp/tools/call", "{}", {{"X-VEK-Bundle", header}});
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body,
            "{\"detail\":\"VEK bundle accepted. This endpoint is a verifier stub — vek-verify does "
            "not proxy MCP/A2A traffic. Import vek/protected_route.h to wire VEK into your "
            "own server.\",\"role\":\"verifier-stub\",\"verified\":true}\n");
  r = Http(s.port, "POST", "/mcp/tools/call", "{}", {{"X-VEK-Bundle", header}});
  EXPECT_EQ(r->status, 409);

  // Capacity 2 with one jti recorded: one more fits, the next finds the store full.
  EXPECT_EQ(Http(s.port, "POST", "/verify", ValidChain(1).body)->status, 200);
  r = Http(s.port, "POST", "/verify", ValidChain(1).body);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body,
            "{\"detail\":\"nonce store at capacity with no expired entries to evict\",\"error\":"
            "\"NONCE_STORE_EXHAUSTED\",\"suggestion\":\"Retry after a short delay — the nonce "
            "store is temporarily at capacity.\"}\n");
}

TEST(Metrics, FamiliesAppearWithTheirFirstSample) {
  int mport = FreePort();
  // One request per address in a thousand seconds: each request below comes from its own
  // loopback address, and a second one from the first address is refused however slowly
  // the machine runs.
  auto s = StartService(
      {{"METRICS_ADDR", "127.0.0.1:" + std::to_string(mport)}, {"RATE_LIMIT_PER_IP", "0.001"}});
  // The metrics listener comes up beside the main one: wait until it has said so.
  ASSERT_TRUE(s.proc->WaitForOutput("msg=\"metrics server listening\"", 10s));
  auto before = Http(mport, "GET", "/metrics");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);
  // These families have no samples yet and must be left out entirely, not shown at zero.
  for (const char* fam : {"vek_verify_verifications_total", "vek_nonce_checks_total",
                          "vek_http_request_duration_seconds", "vek_resolver_resolutions_total",
                          "vek_revocation_lookups_total"}) {
    EXPECT_EQ(before->body.find(fam), std::string::npos) << fam;
  }
  EXPECT_NE(before->body.find("process_resident_memory_bytes"), std::string::npos);
  // Gauges read from what the service holds are there from the start.
  EXPECT_NE(before->body.find("\nvek_revocation_revoked_indices 0\n"), std::string::npos)
      << before->body;
  EXPECT_NE(before->body.find("\nvek_resolver_circuit_breakers{state=\"open\"} 0\n"),
            std::string::npos);
  // The main port does not serve /metrics. The request comes from its own address, so it does not
  // use up another client's single request.
  EXPECT_EQ(HttpFrom("127.0.0.2", s.port, "GET", "/metrics")->status, 404);
  EXPECT_EQ(Http(mport, "GET", "/other")->status, 404);

  // Traced through: .3 is accepted, .4 replays the same jti, .5 sends malformed JSON, .6 is the
  // 405, and .7 gets a 404 and then a 429. Four requests hit /verify and one is rate limited.
  Chain c = ValidChain(1);
  HttpFrom("127.0.0.3", s.port, "POST", "/verify", c.body);
  HttpFrom("127.0.0.4", s.port, "POST", "/verify", c.body);
  HttpFrom("127.0.0.5", s.port, "POST", "/verify", "{");
  HttpFrom("127.0.0.6", s.port, "GET", "/verify");
  HttpFrom("127.0.0.7", s.port, "GET", "/nothing");
  EXPECT_EQ(HttpFrom("127.0.0.7", s.port, "GET", "/nothing")->status, 429);
  auto after = Http(mport, "GET", "/metrics");
  const std::string& m = after->body;
  // The original families keep their help and type lines, byte for byte.
  for (const char* head :
       {"# HELP vek_verify_verifications_total Total verification attempts by outcome.\n"
        "# TYPE vek_verify_verifications_total counter\n",
        "# HELP vek_nonce_checks_total Nonce replay check outcomes.\n"
        "# TYPE vek_nonce_checks_total counter\n",
        "# HELP vek_http_request_duration_seconds HTTP request duration in seconds by "
        "endpoint.\n# TYPE vek_http_request_duration_seconds histogram\n"
        "vek_http_request_duration_seconds_bucket{endpoint=\"/verify\",le=\"0.005\"} "}) {
    EXPECT_NE(m.find(head), std::string::npos) << head;
  }
  EXPECT_NE(m.find("\nvek_http_rate_limited_total{scope=\"ip\"} 1\n"), std::string::npos) << m;
  // The replayed request still counts as a valid verification; only the nonce check records it as
  // a replay.
  EXPECT_NE(m.find("vek_verify_verifications_total{result=\"valid\"} 2"), std::string::npos) << m;
  EXPECT_NE(m.find("vek_verify_verifications_total{result=\"error\"} 1"), std::string::npos);
  EXPECT_NE(m.find("vek_nonce_checks_total{result=\"accepted\"} 1"), std::string::npos);
  EXPECT_NE(m.find("vek_nonce_checks_total{result=\"replay\"} 1"), std::string::npos);
  EXPECT_NE(m.find("vek_http_request_duration_seconds_count{endpoint=\"/verify\"} 4"),
            std::string::npos);
  // No request here needed a resolution, so that family is still absent.
  EXPECT_EQ(m.find("vek_resolver_resolutions_total"), std::string::npos);

  // The exposition is written to a temporary file and checked with promtool, which must be on
  // PATH. A non-zero exit status fails the test and shows promtool's output.
  std::string path = ::testing::TempDir() + "/exposition.txt";
  std::ofstream(path) << m;
  std::string cmd = "promtool check metrics < " + path + " 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  EXPECT_EQ(::pclose(pipe), 0) << out;
}

TEST(RateLimit, RefusalCarriesRetryAfter) {
  // A bucket of one that refills in a thousand seconds: the second request is refused
  // however long the first one took.
  auto s = StartService({{"RATE_LIMIT_PER_IP", "0.001"}});
  EXPECT_EQ(Http(s.port, "GET", "/nothing")->status, 404);
  auto r = Http(s.port, "GET", "/nothing");
  EXPECT_EQ(r->status, 429);
  // Retry-After reads "1" even though the bucket refills over a thousand seconds.
  EXPECT_EQ(r->Header("retry-after"), "1");
  EXPECT_EQ(r->body,
            "{\"detail\":\"Too many requests. Retry after 1 second.\",\"error\":"
            "\"RATE_LIMIT_EXCEEDED\"}\n");
  // Health probes still answer after the client has been refused.
  EXPECT_EQ(Http(s.port, "GET", "/healthz")->status, 200);  // probes pass unchecked
  // The refusal is logged with the client address and the path.
  EXPECT_TRUE(
      s.proc->WaitForOutput("msg=\"per-IP rate limit exceeded\" ip=127.0.0.1 path=/nothing", 5s));
}

}  // namespace
}  // namespace vek::e2e
