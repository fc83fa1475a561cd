// The resolver: construction, dispatch, and did:web end to end over real TLS against a
// loopback HTTPS server. issuer.test "resolves" to a public-looking address through the
// test seams; the guard checks that address and the connection then goes to loopback.
#include "resolver/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "metrics/metrics.h"
#include "net/hostport.h"
#include "net/http.h"
#include "resolver/testing.h"
#include "resolver_test_util.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace vek::resolver {
namespace {

using namespace std::chrono_literals;
using testutil::DidKeyFor;
using testutil::MultibaseFor;
using testutil::TestKey;

// The DID used throughout and the URL it maps to: the host becomes the HTTPS host, and
// /.well-known/did.json is the path when the DID has no path.
constexpr std::string_view kDid = "did:web:issuer.test";
constexpr std::string_view kDocURL = "https://issuer.test/.well-known/did.json";

// A minimal document with one Ed25519 method carrying the key in multibase form; its id is fixed,
// and the path and port DIDs below resolve with this same document.
std::string documentFor(const PublicKey& key) {
  return text::Cat(R"({"id":"did:web:issuer.test","verificationMethod":[{"type":)",
                   R"("Ed25519VerificationKey2020","publicKeyMultibase":")", MultibaseFor(key),
                   R"("}]})");
}

// A one-shot gate that handler threads wait on.
class Gate {
 public:
  // Once opened the gate stays open, so any later Wait returns at once; TearDown relies on this to
  // release a blocked handler.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    // The predicate covers an Open that happens before Wait and any spurious wake-up.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Collects log records for the duration of a test.
class LogCapture {
 public:
  // Replaces the default logger with a Debug-level text logger that stores each line; the
  // destructor restores the previous one.
  LogCapture() : previous_(log::Default()) {
    log::SetDefault(std::make_shared<log::Logger>(log::Format::Text, log::Level::Debug,
                                                  [this](std::string_view line) {
                                                    std::lock_guard lock(mu_);
                                                    lines_.emplace_back(line);
                                                  }));
  }
  ~LogCapture() { log::SetDefault(previous_); }
  // Finds records whose msg field is msg, either quoted or bare; the bare form needs a following
  // space so a longer message that merely starts with msg does not match.
  std::vector<std::string> Matching(std::string_view msg) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    std::string needle = text::Cat("msg=", text::Quote(msg));
    std::string bare = text::Cat("msg=", msg, " ");
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos || l.find(bare) != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }

 private:
  std::shared_ptr<const log::Logger> previous_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(ResolverTest, ConstructionNeedsAPositiveCacheSize) {
  // Zero and negative sizes are both refused, by both constructors.
  for (std::int64_t size : {0, -1}) {
    auto r = New(size, 1h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              "resolver: failed to create LRU cache: must provide a positive size");
    auto rb = NewWithCircuitBreaker(size, 1h, 5, 60s);
    ASSERT_FALSE(rb);
  }
  EXPECT_TRUE(New(1, 1h));
  EXPECT_TRUE(NewWithCircuitBreaker(10000, 3600s, 5, 60s));
}

TEST(ResolverTest, DidKeyAndDispatch) {
  auto r = New(100, 1h);
  ASSERT_TRUE(r);
  auto ctx = Context::Background();
  PublicKey key = TestKey(3);
  // A did:key resolves to its key with no network.
  auto got = (*r)->Resolve(ctx, DidKeyFor(key));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, key);

  struct Case {
    std::string did;
    std::string want;
  };
  // The method is the text after the first colon, case-sensitive; a text without a colon reports
  // "unknown"; only a did:key identifier starting with z reaches the decoder, so did:key:abc and
  // did:key: count as unsupported methods.
  const std::vector<Case> cases = {
      {"did:key:abc", "unsupported DID method: \"key\""},
      {"did:key:", "unsupported DID method: \"key\""},
      {"urn:x", "unsupported DID method: \"x\""},
      {"no-colon-at-all", "unsupported DID method: \"unknown\""},
      {"", "unsupported DID method: \"unknown\""},
      {"did:", "unsupported DID method: \"\""},
      {"did:web", "unsupported DID method: \"web\""},
      {"DID:WEB:issuer.test", "unsupported DID method: \"WEB\""},
      {"did:Key:z6Mk", "unsupported DID method: \"Key\""},
      {"did:key:z", "did:key decoded length 0, expected 34"},
      {"did:web:", "did:web missing domain in \"did:web:\""},
  };
  for (const Case& c : cases) {
    auto res = (*r)->Resolve(ctx, c.did);
    ASSERT_FALSE(res) << c.did;
    EXPECT_EQ(res.error().Text(), c.want);
  }
}

// did:web against the loopback HTTPS server.
class DidWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::TestHttpServer::Options opts;
    opts.dns_names = {"issuer.test"};
    // The server's certificate names issuer.test, so TLS for that name can succeed although the
    // socket goes to loopback.
    auto server = testsupport::TestHttpServer::Start(
        [this](net::ResponseWriter& w, net::Request& req) {
          hits_.fetch_add(1);
          // The current handler is copied under mu_ and called after the lock is released, so a
          // handler blocked on the gate does not hold mu_, which Serve and the resolver's hooks
          // need.
          std::function<void(net::ResponseWriter&, net::Request&)> h;
          {
            std::lock_guard lock(mu_);
            paths_.push_back(req.path);
            h = handler_;
          }
          h(w, req);
        },
        opts);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    // A public-looking address, so the guard lets issuer.test through.
    names_["issuer.test"] = {"203.0.113.10"};
    Serve(200, documentFor(key_));
  }

  void TearDown() override {
    // The gate opens first so a handler still waiting can return before the server is destroyed.
    gate_.Open();
    server_.reset();
  }

  void Serve(int status, std::string body, std::string location = "") {
    std::lock_guard lock(mu_);
    // Replaces the handler for later requests; Location is set only when given.
    handler_ = [status, body = std::move(body), location](net::ResponseWriter& w, net::Request&) {
      if (!location.empty()) w.Header().Set("Location", location);
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      (void)w.Write(body);
    };
  }
  // Answers only once the gate opens.
  void ServeAfterGate() {
    std::lock_guard lock(mu_);
    // Blocks each request until the gate opens, then serves the default document.
    handler_ = [this](net::ResponseWriter& w, net::Request&) {
      gate_.Wait();
      w.WriteHeader(200);
      (void)w.Write(documentFor(key_));
    };
  }

  // Builds a resolver whose clock, name lookups, dial target, trusted authority and join
  // notifications are all test seams; on failure it records the error and returns nullptr.
  std::shared_ptr<Resolver> Make(std::chrono::nanoseconds ttl = 1h, std::int64_t threshold = 5,
                                 std::chrono::nanoseconds cooldown = 60s, std::int64_t size = 100,
                                 std::optional<FetchTimeouts> timeouts = std::nullopt) {
    TestOptions t;
    // A fake clock that moves only through Advance.
    t.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    // Answers from names_, recording each host; after the first answer a later_names_ entry
    // replaces it, so the check before the request and the lookup at the dial can see different
    // addresses.
    t.lookup = [this](const Context&, std::string_view host) -> Result<std::vector<std::string>> {
      std::lock_guard lock(mu_);
      lookups_.emplace_back(host);
      auto it = names_.find(std::string(host));
      if (it == names_.end()) return Fail(text::Cat("lookup ", host, ": no such host"));
      std::vector<std::string> out = it->second;
      // A host may be set to answer differently from its second lookup on.
      if (auto later = later_names_.find(std::string(host)); later != later_names_.end()) {
        it->second = later->second;
      }
      return out;
    };
    // Records the checked address and port, then sends the connection to the loopback server.
    t.connect_to = [this](const IPAddr& checked, std::uint16_t port) {
      std::lock_guard lock(mu_);
      dialled_.push_back(net::JoinHostPort(checked.String(), port));
      return std::pair<std::string, std::uint16_t>{"127.0.0.1", server_->Port()};
    };
    t.ca_file = server_->CAFile();
    t.timeouts = timeouts;
    // Counts each resolution that joined one already in flight and wakes WaitJoined.
    t.on_join = [this] {
      std::lock_guard lock(mu_);
      ++joined_;
      joined_cv_.notify_all();
    };
    auto r = NewForTest(size, ttl, threshold, cooldown, t);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : nullptr;
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<Resolver::Clock::duration>(d);
  }
  int Hits() const { return hits_.load(); }
  // Waits until `n` resolutions in all have joined one already in flight.
  bool WaitJoined(int n) {
    std::unique_lock lock(mu_);
    // Bounded at 30 seconds; false means fewer than n joined in that time.
    return joined_cv_.wait_for(lock, 30s, [&] { return joined_ >= n; });
  }
  std::size_t Lookups() {
    std::lock_guard lock(mu_);
    return lookups_.size();
  }
  std::vector<std::string> Dialled() {
    std::lock_guard lock(mu_);
    return dialled_;
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  // The breakers gauge as a scrape reads it: "closed=N half_open=N open=N".
  static std::string Breakers() {
    // Each series line reads as the series name, a space and the value up to the newline; for
    // example, a line ending in {state="open"} 1 gives open=1, and a missing series gives
    // "absent".
    std::string text = metrics::DefaultRegistry().Expose(), out;
    for (const char* state : {"closed", "half_open", "open"}) {
      std::string series = text::Cat("vek_resolver_circuit_breakers{state=\"", state, "\"} ");
      auto at = text.find(series);
      std::string value =
          at == std::string::npos
              ? "absent"
              : text.substr(at + series.size(), text.find('\n', at) - at - series.size());
      out += text::Cat(out.empty() ? "" : " ", state, "=", value);
    }
    return out;
  }
  // Whether the last failure counted: with threshold 1 a counted failure opens the breaker.
  bool BreakerOpen(Resolver& r, std::string_view did = kDid) {
    // A further call: with threshold 1, a failure that counted has opened the breaker and this
    // call is rejected; otherwise it makes another attempt.
    auto res = r.Resolve(Context::Background(), did);
    return !res && res.error().Text().starts_with("did:web circuit open for ");
  }

  PublicKey key_ = TestKey(9);
  std::unique_ptr<testsupport::TestHttpServer> server_;
  Gate gate_;
  std::atomic<int> hits_{0};
  std::mutex mu_;
  std::condition_variable joined_cv_;
  int joined_ = 0;
  std::function<void(net::ResponseWriter&, net::Request&)> handler_;
  std::map<std::string, std::vector<std::string>> names_;
  std::map<std::string, std::vector<std::string>> later_names_;
  std::vector<std::string> lookups_;
  std::vector<std::string> dialled_;
  std::vector<std::string> paths_;
  // A fixed start time; it changes only through Advance.
  Resolver::Clock::time_point now_ = Resolver::Clock::time_point(1000h);
};

TEST_F(DidWebTest, FetchesOverTLSAndCachesForTheLifetime) {
  LogCapture logs;
  auto r = Make(10min);
  auto ctx = Context::Background();
  auto got = r->Resolve(ctx, kDid);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, key_);
  EXPECT_EQ(Hits(), 1);
  EXPECT_EQ(Paths(), std::vector<std::string>{"/.well-known/did.json"});
  // Both checks resolved the name; the connection went to the checked address.
  EXPECT_EQ(Lookups(), 2u);
  // No port in the DID means 443.
  EXPECT_EQ(Dialled(), std::vector<std::string>{"203.0.113.10:443"});
  auto resolved = logs.Matching("did:web resolved");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_NE(resolved[0].find("did=did:web:issuer.test"), std::string::npos) << resolved[0];
  EXPECT_NE(resolved[0].find(text::Cat("url=", kDocURL)), std::string::npos) << resolved[0];

  // Within the lifetime: from the cache, and a lookup does not extend the expiry.
  Advance(10min - 1ns);
  ASSERT_TRUE(r->Resolve(ctx, kDid));
  EXPECT_EQ(Hits(), 1);
  Advance(1ns);
  ASSERT_TRUE(r->Resolve(ctx, kDid));
  EXPECT_EQ(Hits(), 2);

  // A path DID and a port DID map to their own addresses.
  auto path_key = r->Resolve(ctx, "did:web:issuer.test:users:u1");
  ASSERT_TRUE(path_key) << path_key.error().Text();
  auto port_key = r->Resolve(ctx, "did:web:issuer.test%3A8443");
  ASSERT_TRUE(port_key) << port_key.error().Text();
  EXPECT_EQ(Paths().back(), "/.well-known/did.json");
  // Index 2 follows the first fetch and the refetch at ten minutes; index 3 is the port DID's root
  // document.
  EXPECT_EQ(Paths()[2], "/users/u1/did.json");
  EXPECT_EQ(Dialled().back(), "203.0.113.10:8443");
}

TEST_F(DidWebTest, ZeroLifetimeAndFailuresAreNeverCached) {
  auto r = Make(0ns);
  auto ctx = Context::Background();
  // A zero lifetime caches nothing: each call fetches again, so hits grow 1, 2, 3.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(r->Resolve(ctx, kDid));
    EXPECT_EQ(Hits(), i);
  }

  auto cached = Make(1h);
  Serve(404, "not here");
  // Hit 4: the 404 is not cached, so the next call fetches again as hit 5.
  auto failed = cached->Resolve(ctx, kDid);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), text::Cat("did:web fetch failed: HTTP 404 from ", kDocURL));
  Serve(200, documentFor(key_));
  auto ok = cached->Resolve(ctx, kDid);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(Hits(), 5);
}

TEST_F(DidWebTest, CacheSizeEvictsTheLeastRecentlyUsed) {
  // Room for one entry: kDid, then the :a DID evicting it, then kDid fetched again, three hits.
  auto r = Make(1h, 5, 60s, /*size=*/1);
  auto ctx = Context::Background();
  ASSERT_TRUE(r->Resolve(ctx, kDid));
  ASSERT_TRUE(r->Resolve(ctx, "did:web:issuer.test:a"));
  ASSERT_TRUE(r->Resolve(ctx, kDid));
  EXPECT_EQ(Hits(), 3);
  // did:key identifiers, which anyone can mint without end, take no place in the cache: the
  // did:web key stays held however many of them are resolved in between.
  for (int i = 1; i <= 3; ++i) {
    auto key = r->Resolve(ctx, DidKeyFor(TestKey(i)));
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_EQ(*key, TestKey(i));
  }
  // Still cached after three did:key resolutions, so no new hit.
  ASSERT_TRUE(r->Resolve(ctx, kDid));
  EXPECT_EQ(Hits(), 3);
}

TEST_F(DidWebTest, ConcurrentResolutionsShareOneFetch) {
  ServeAfterGate();
  auto r = Make();
  Result<PublicKey> first = Fail("unset");
  Result<PublicKey> second = Fail("unset");
  std::thread a([&] { first = r->Resolve(Context::Background(), kDid); });
  while (Hits() == 0) std::this_thread::sleep_for(1ms);
  std::thread b([&] { second = r->Resolve(Context::Background(), kDid); });
  // b has joined before the gate opens, so both callers share the one fetch.
  ASSERT_TRUE(WaitJoined(1));  // b waits on the resolution in flight
  gate_.Open();
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*first, key_);
  EXPECT_EQ(*second, key_);
  EXPECT_EQ(Hits(), 1);
}

TEST_F(DidWebTest, WaiterWhoseContextEndsLeavesAtOnce) {
  ServeAfterGate();
  auto r = Make();
  Result<PublicKey> first = Fail("unset");
  std::thread a([&] { first = r->Resolve(Context::Background(), kDid); });
  while (Hits() == 0) std::this_thread::sleep_for(1ms);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([this, cancel = cancel] {
    // Cancels only once this caller waits on the fetch in flight, so the test covers leaving a
    // wait, not ending before one.
    EXPECT_TRUE(WaitJoined(1));  // ended while it waits on the resolution in flight
    cancel();
  });
  auto cancelled = r->Resolve(ctx, kDid);
  canceller.join();
  ASSERT_FALSE(cancelled);
  // The waiter's error is the bare context error, with no did:web prefix.
  EXPECT_EQ(cancelled.error().Text(), "context canceled");

  auto [timed, stop] = Context::WithTimeout(Context::Background(), 50ms);
  // A 50ms deadline ends this wait the same way, as "context deadline exceeded".
  auto expired = r->Resolve(timed, kDid);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Text(), "context deadline exceeded");

  // The resolution went on for the first caller, and its result was cached.
  gate_.Open();
  a.join();
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(r->Resolve(Context::Background(), kDid));
  // The fetch that the waiters left went on, and its key was cached: one hit in all.
  EXPECT_EQ(Hits(), 1);
}

TEST_F(DidWebTest, BreakerOpensAfterFiveFailuresAndReopensAfterTheCooldown) {
  LogCapture logs;
  Serve(404, "gone");
  // A zero lifetime makes every call reach the breaker.
  auto r = Make(0ns, 5, 60s);  // nothing cached: every call reaches the breaker
  auto ctx = Context::Background();
  const std::string k404 = text::Cat("did:web fetch failed: HTTP 404 from ", kDocURL);
  const std::string kOpen =
      "did:web circuit open for \"did:web:issuer.test\" \xe2\x80\x94 endpoint was recently "
      "unreachable";
  // Five counted failures with threshold 5 open it.
  for (int i = 0; i < 5; ++i) {
    auto res = r->Resolve(ctx, kDid);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), k404);
  }
  EXPECT_EQ(Breakers(), "closed=0 half_open=0 open=1");
  auto opened = logs.Matching("did:web circuit opened");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0].find("level=WARN"), std::string::npos) << opened[0];
  EXPECT_NE(opened[0].find("consecutive_failures=5"), std::string::npos) << opened[0];

  // Open: no lookup, no connection, no request.
  std::size_t lookups = Lookups();
  auto rejected = r->Resolve(ctx, kDid);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().Text(), kOpen);
  EXPECT_EQ(Hits(), 5);
  EXPECT_EQ(Lookups(), lookups);
  // The breaker is per DID: another DID on the same host still goes out.
  auto other = r->Resolve(ctx, "did:web:issuer.test:users:u1");
  ASSERT_FALSE(other);
  EXPECT_EQ(Hits(), 6);
  EXPECT_EQ(Breakers(), "closed=1 half_open=0 open=1");

  // A rejection does not extend the open period; at its very end it is still open.
  Advance(60s);
  EXPECT_EQ(r->Resolve(ctx, kDid).error().Text(), kOpen);
  // After it, one attempt goes out; its failure reopens the breaker at once.
  Advance(1ns);
  // 1ns later the gauge already reports half open, before any call is made.
  EXPECT_EQ(Breakers(), "closed=1 half_open=1 open=0");
  EXPECT_EQ(r->Resolve(ctx, kDid).error().Text(), k404);
  EXPECT_EQ(Hits(), 7);
  // One failure in half open reopens at once, and the count goes on to 6 rather than starting from
  // zero.
  EXPECT_EQ(r->Resolve(ctx, kDid).error().Text(), kOpen);
  EXPECT_EQ(logs.Matching("did:web circuit opened").size(), 2u);
  EXPECT_NE(logs.Matching("did:web circuit opened")[1].find("consecutive_failures=6"),
            std::string::npos);

  // After the next cool-down a success closes it, and the count starts again from zero.
  Advance(60s + 1ns);
  Serve(200, documentFor(key_));
  ASSERT_TRUE(r->Resolve(ctx, kDid));
  EXPECT_EQ(Breakers(), "closed=2 half_open=0 open=0");
  Serve(404, "gone");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r->Resolve(ctx, kDid).error().Text(), k404);
  EXPECT_EQ(r->Resolve(ctx, kDid).error().Text(), kOpen);
}

TEST_F(DidWebTest, RedirectsAreRefused) {
  // A redirect is refused and named by its target host and port.
  Serve(301, "", "https://elsewhere.test:8443/moved.json");
  // Threshold 1 shows that the refused redirect counted towards the breaker.
  auto r = Make(1h, 1, 60s);
  auto res = r->Resolve(Context::Background(), kDid);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(),
            text::Cat("did:web fetch failed for ", kDocURL,
                      ": Get \"https://elsewhere.test:8443/moved.json\": did:web: redirects not "
                      "allowed (to elsewhere.test:8443)"));
  EXPECT_TRUE(BreakerOpen(*r));
  EXPECT_EQ(Hits(), 1);

  // A 301 without Location is reported as a bad status, and it counts as well.
  Serve(301, "");
  auto r2 = Make(1h, 1, 60s);
  auto no_location = r2->Resolve(Context::Background(), kDid);
  ASSERT_FALSE(no_location);
  EXPECT_EQ(no_location.error().Text(), text::Cat("did:web fetch failed: HTTP 301 from ", kDocURL));
  EXPECT_TRUE(BreakerOpen(*r2));
}

TEST_F(DidWebTest, DocumentSizeLimit) {
  std::string doc = documentFor(key_);
  // Pads the JSON with spaces to exactly 1048576 bytes, the limit the error below names.
  std::string exact = doc + std::string(1048576 - doc.size(), ' ');
  ASSERT_EQ(exact.size(), 1048576u);
  Serve(200, exact);
  auto r = Make(0ns, 1, 60s);
  auto ok = r->Resolve(Context::Background(), kDid);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, key_);

  // One byte over the limit is refused, and the refusal counts towards the breaker.
  Serve(200, exact + " ");
  auto over = r->Resolve(Context::Background(), kDid);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "did:web document exceeds 1048576 byte limit");
  EXPECT_TRUE(BreakerOpen(*r));
}

TEST_F(DidWebTest, ServerThatNeverAnswersTimesOut) {
  ServeAfterGate();
  FetchTimeouts quick;
  // The header limit ends the wait long before the total limit, so the error is the header timeout
  // and the call returns within 2s.
  quick.response_header = 300ms;
  quick.total = 2s;
  auto r = Make(1h, 1, 60s, 100, quick);
  auto start = std::chrono::steady_clock::now();
  auto res = r->Resolve(Context::Background(), kDid);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), text::Cat("did:web fetch failed for ", kDocURL, ": Get \"", kDocURL,
                                          "\": timeout awaiting response headers"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(BreakerOpen(*r));
}

// Only a fetch that reached the document host counts: identifiers that fail before it
// (malformed addresses, names that do not resolve) leave no breaker state behind, so no
// stream of distinct made-up DIDs can fill the breaker.
TEST_F(DidWebTest, OnlyFetchesThatReachedTheHostCountTowardsTheBreaker) {
  struct Case {
    std::string name;
    std::string did;
    std::string body;
    std::string want;
    bool counts;
    std::string reason;  // as vek_resolver_did_web_failures_total counts it
  };
  // Document failures count; a URL that does not parse and a name that does not resolve do not,
  // and each is tallied under its own failure reason.
  const std::vector<Case> cases = {
      {"no usable key", std::string(kDid), R"({"verificationMethod":[]})",
       "no Ed25519 verification method found in did:web document", true, "document"},
      {"not JSON", std::string(kDid), "<html>", "did:web document JSON parse failed: ", true,
       "document"},
      {"address does not parse", "did:web:exa%20mple.test", "",
       "did:web URL parse failed: parse \"https://exa mple.test/.well-known/did.json\": invalid "
       "character \" \" in host name",
       false, "url"},
      {"bad port", "did:web:issuer.test%3Ahttps", "",
       "did:web URL parse failed: parse \"https://issuer.test:https/.well-known/did.json\": "
       "invalid port \":https\" after host",
       false, "url"},
      {"name does not resolve", "did:web:unknown.test", "",
       "did:web SSRF check failed: did:web host resolution failed for \"unknown.test\": lookup "
       "unknown.test: no such host",
       false, "lookup"},
  };
  for (const Case& c : cases) {
    // Every case serves its body; cases failing before the fetch never reach it.
    Serve(200, c.body);
    auto r = Make(1h, 1, 60s);
    // The counter is global, so each case measures its own change from a value read before the
    // call.
    auto& failures = metrics::DidWebFailures.WithLabelValues({c.reason});
    const double before = failures.Value();
    auto res = r->Resolve(Context::Background(), c.did);
    ASSERT_FALSE(res) << c.name;
    // Exactly one failure of this reason per call.
    EXPECT_EQ(failures.Value() - before, 1) << c.name;
    EXPECT_TRUE(res.error().Text().starts_with(c.want)) << c.name << ": " << res.error().Text();
    EXPECT_EQ(BreakerOpen(*r, c.did), c.counts) << c.name;
  }
}

// Over-long did:web identifiers are refused before the cache, the breaker, the guard, the
// log and the network; did:key texts of any length keep their own errors.
TEST_F(DidWebTest, OverlongIdentifiersAreRefusedBeforeAnythingElse) {
  LogCapture logs;
  auto r = Make(1h, 1, 60s);
  // kDid, a colon and padding that make exactly kMaxDidWebBytes: 19 + 1 + 2028 = 2048 bytes,
  // accepted as a path DID.
  const std::string at_limit =
      text::Cat(kDid, ":", std::string(kMaxDidWebBytes - kDid.size() - 1, 'u'));
  ASSERT_EQ(at_limit.size(), kMaxDidWebBytes);
  auto ok = r->Resolve(Context::Background(), at_limit);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(Hits(), 1);

  const std::size_t lookups = Lookups();
  // One byte over the limit, and a huge loopback literal that is refused for its length before the
  // private-address check, each tried twice so the second attempt shows nothing was cached or
  // counted.
  for (const std::string& did : {at_limit + "u", "did:web:127.0.0.1:" + std::string(600000, 'a')}) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto res = r->Resolve(Context::Background(), did);
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Text(), text::Cat("did:web identifier too long: ", did.size(),
                                              " bytes, at most 2048 allowed"));
    }
  }
  // No lookups, no hits and no guard or breaker logs for the long identifiers.
  EXPECT_EQ(Lookups(), lookups);
  EXPECT_EQ(Hits(), 1);
  EXPECT_TRUE(logs.Matching("did:web SSRF blocked").empty());
  EXPECT_TRUE(logs.Matching("did:web circuit opened").empty());
  // A did:key has no length rule; it fails in its own decoder.
  auto long_key = r->Resolve(Context::Background(), "did:key:z" + std::string(5000, '1'));
  ASSERT_FALSE(long_key);
  EXPECT_TRUE(long_key.error().Text().starts_with("did:key base58 decoding failed"))
      << long_key.error().Text();
}

TEST_F(DidWebTest, PrivateHostsAreRefusedBeforeAnyRequest) {
  LogCapture logs;
  const std::vector<std::string> refused = {"127.0.0.1",         "10.1.2.3", "100.64.0.1",
                                            "169.254.169.254",   "::1",      "fd00::1",
                                            "::ffff:192.168.0.1"};
  for (const std::string& addr : refused) {
    {
      std::lock_guard lock(mu_);
      names_["issuer.test"] = {addr};
    }
    auto r = Make(1h, 1, 60s);
    // The second attempt gives the same refusal, not a circuit-open error, so a private-host
    // refusal does not count towards the breaker even at threshold 1.
    for (int attempt = 0; attempt < 2; ++attempt) {  // not a breaker failure: never opens
      auto res = r->Resolve(Context::Background(), kDid);
      ASSERT_FALSE(res) << addr;
      EXPECT_EQ(res.error().Text(),
                "did:web host \"issuer.test\" resolves to a private or reserved address")
          << addr;
    }
  }
  {
    std::lock_guard lock(mu_);
    // One private address among public ones refuses the host.
    names_["issuer.test"] = {"203.0.113.10", "10.0.0.7"};
  }
  auto r = Make(1h, 1, 60s);
  EXPECT_EQ(r->Resolve(Context::Background(), kDid).error().Text(),
            "did:web host \"issuer.test\" resolves to a private or reserved address");

  // Literal addresses, the IPv6 unspecified one included.
  EXPECT_EQ(r->Resolve(Context::Background(), "did:web:127.0.0.1%3A443").error().Text(),
            "did:web host \"127.0.0.1\" resolves to a private or reserved address");
  // Percent-encoded [::], whose host is the IPv6 unspecified address.
  EXPECT_EQ(r->Resolve(Context::Background(), "did:web:%5B%3A%3A%5D").error().Text(),
            "did:web host \"::\" resolves to a private or reserved address");

  EXPECT_EQ(Hits(), 0);
  // No connection at all, not only no request.
  EXPECT_EQ(server_->Connections(), 0);
  EXPECT_TRUE(Dialled().empty());
  // Each refusal names the address and the setting that would admit it, where one could.
  auto blocked = logs.Matching("did:web SSRF blocked");
  // Two per refused address, one for the mixed host and one for each of the two literals.
  ASSERT_EQ(blocked.size(), 2 * refused.size() + 3);
  EXPECT_NE(blocked[0].find("level=WARN"), std::string::npos) << blocked[0];
  EXPECT_NE(blocked[0].find("did=did:web:issuer.test host=issuer.test address=127.0.0.1 "
                            "admit_with=\"DID_WEB_PRIVATE_RANGES=127.0.0.1/32\"\n"),
            std::string::npos)
      << blocked[0];
  // Index 8 is the first attempt for ::1, the fifth refused address.
  EXPECT_NE(blocked[8].find("address=::1 admit_with=\"DID_WEB_PRIVATE_RANGES=::1/128\"\n"),
            std::string::npos)
      << blocked[8];
  EXPECT_NE(blocked[2 * refused.size()].find(
                "address=10.0.0.7 admit_with=\"DID_WEB_PRIVATE_RANGES=10.0.0.7/32\"\n"),
            std::string::npos)
      << blocked[2 * refused.size()];
  // The unspecified address gets no admit_with hint, since no entry can admit it.
  EXPECT_NE(blocked.back().find("did=did:web:%5B%3A%3A%5D host=:: address=::\n"), std::string::npos)
      << blocked.back();
}

// did:web on a private network through the settings alone, as the service builds its
// resolver: no seam, the system's own look-up of a loopback literal, the real dial.
TEST_F(DidWebTest, PrivateNetworkSettingsAdmitAHostAndTrustItsAuthority) {
  // A loopback literal with the server's port, so the system's own lookup and the real dial reach
  // the test server.
  const std::string did = text::Cat("did:web:127.0.0.1%3A", server_->Port());
  auto make = [](DidWebSettings web) {
    auto r = NewWithCircuitBreaker(100, 1h, 5, 60s, web);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : nullptr;
  };
  LogCapture logs;
  auto plain = make({});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Resolve(Context::Background(), did).error().Text(),
            "did:web host \"127.0.0.1\" resolves to a private or reserved address");
  auto blocked = logs.Matching("did:web SSRF blocked");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_NE(blocked[0].find("admit_with=\"DID_WEB_PRIVATE_RANGES=127.0.0.1/32\"\n"),
            std::string::npos)
      << blocked[0];

  // A list without this address still refuses it, and the hint adds it to the list.
  auto other = make({.private_ranges = "10.0.0.0/8"});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->Resolve(Context::Background(), did));
  blocked = logs.Matching("did:web SSRF blocked");
  ASSERT_EQ(blocked.size(), 2u);
  // The hint keeps the existing list and appends the missing block.
  EXPECT_NE(blocked[1].find("admit_with=\"DID_WEB_PRIVATE_RANGES=10.0.0.0/8,127.0.0.1/32\"\n"),
            std::string::npos)
      << blocked[1];

  // Admitted, but the test authority is not trusted: the TLS handshake fails.
  auto untrusted = make({.private_ranges = "127.0.0.1/32"});
  ASSERT_TRUE(untrusted);
  // Admitted, but without the test CA the handshake fails.
  auto tls = untrusted->Resolve(Context::Background(), did);
  ASSERT_FALSE(tls);
  EXPECT_TRUE(tls.error().Text().starts_with("did:web fetch failed for https://127.0.0.1:"))
      << tls.error().Text();

  auto both = make({.private_ranges = "127.0.0.1/32", .ca_file = server_->CAFile()});
  ASSERT_TRUE(both);
  auto got = both->Resolve(Context::Background(), did);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, key_);
  // One hit: the untrusted attempt failed before sending a request.
  EXPECT_EQ(Hits(), 1);
}

TEST(ResolverTest, PrivateNetworkSettingsAreCheckedAtConstruction) {
  testsupport::TempDir dir;
  const std::string no_cert = dir / "empty.pem";
  // The temporary stream writes and closes the file at the end of the statement.
  std::ofstream(no_cert) << "not a certificate\n";
  struct Case {
    DidWebSettings web;
    std::string want;
  } cases[] = {
      {{.private_ranges = "0.0.0.0/0"},
       "resolver: DID_WEB_PRIVATE_RANGES: address range \"0.0.0.0/0\" is not inside a private or "
       "reserved block"},
      {{.private_ranges = "10.0.0.0/33"},
       "resolver: DID_WEB_PRIVATE_RANGES: invalid address range \"10.0.0.0/33\" (want a block "
       "such as 10.1.0.0/16 or a single address)"},
      {{.ca_file = dir / "missing.pem"},
       "resolver: DID_WEB_CA_FILE: cannot read \"" + (dir / "missing.pem") + "\""},
      {{.ca_file = no_cert},
       "resolver: DID_WEB_CA_FILE: \"" + no_cert + "\" holds no PEM certificate"},
  };
  for (const Case& c : cases) {
    auto r = NewWithCircuitBreaker(100, 1h, 5, 60s, c.web);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST_F(DidWebTest, HostTurningPrivateBeforeTheDialIsRefusedThere) {
  {
    std::lock_guard lock(mu_);
    // The check before the request sees the public address; the dial's lookup then sees a private
    // one.
    later_names_["issuer.test"] = {"203.0.113.10", "10.0.0.7"};
  }
  auto r = Make(1h, 1, 60s);
  auto res = r->Resolve(Context::Background(), kDid);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(),
            text::Cat("did:web fetch failed for ", kDocURL, ": Get \"", kDocURL,
                      "\": safeDial: \"issuer.test\" resolves to private address 10.0.0.7"));
  EXPECT_TRUE(Dialled().empty());
  EXPECT_EQ(server_->Connections(), 0);
  // Unlike a refusal before the request, this failure counts towards the breaker.
  EXPECT_TRUE(BreakerOpen(*r));
}

}  // namespace
}  // namespace vek::resolver
