// The rate limiter on a hand-moved clock: bucket sizes and refill, the order of the
// per-address and global buckets, exemptions, client addresses and the 429 answer.
#include "middleware/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "base/log.h"
#include "metrics/metrics.h"
#include "support/log_capture.h"
#include "support/recorder.h"

namespace vek::middleware {
namespace {

using namespace std::chrono_literals;

using Recorder = testsupport::ResponseRecorder;

using testsupport::LogCapture;

// A limiter on a clock that moves only when the test says so.
struct Harness {
  Harness(double per_ip, double global, bool trust = false)
      : limiter(per_ip, global, trust, [this] { return now.load(); }),
        handler(limiter.Middleware([this](net::ResponseWriter& w, net::Request&) {
          ++passed;
          (void)w.Write("next");
        })) {}

  Recorder Send(std::string ip, std::string path = "/verify") {
    net::Request r;
    r.method = "POST";
    r.path = path;
    r.target = path;
    r.remote_addr = ip + ":40000";
    Recorder w;
    handler(w, r);
    return w;
  }
  // How many of n requests from ip get through.
  int Burst(const std::string& ip, int n) {
    int before = passed;
    for (int i = 0; i < n; ++i) Send(ip);
    return passed - before;
  }
  void Advance(SteadyClock::duration d) { now = now.load() + d; }

  std::atomic<SteadyClock::time_point> now{SteadyClock::time_point(1000h)};
  RateLimiter limiter;
  net::Handler handler;
  std::atomic<int> passed{0};
};

TEST(RateLimiter, BucketCapacities) {
  struct Case {
    double rate, factor;
    int want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {100, 1, 100},        {1000, 2, 2000},   {0.5, 1, 1},  {0.5, 2, 1},
      {1.9, 1, 1},          {0, 1, 1},         {0, 2, 1},    {-3, 2, 1},
      {std::nan(""), 1, 1}, {inf, 2, INT_MAX}, {2.75, 2, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BucketCapacity(c.rate, c.factor), c.want) << c.rate << " x" << c.factor;
  }
  RateLimiter defaults(100, 1000, false);
  EXPECT_EQ(defaults.Global().Capacity(), 2000);
  EXPECT_EQ(defaults.getOrCreateIPLimiter("1.2.3.4")->Capacity(), 100);
}

TEST(TokenBucket, RefillAndRefusal) {
  const SteadyClock::time_point t0(1h);
  struct Step {
    std::chrono::milliseconds at;
    bool want;
  };
  struct Case {
    std::string name;
    double rate;
    int capacity;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"0.5 rps: one per two seconds",
       0.5,
       1,
       {{0ms, true}, {1000ms, false}, {1999ms, false}, {2000ms, true}, {2001ms, false}}},
      {"a refused event costs nothing", 1, 1, {{0ms, true}, {500ms, false}, {1000ms, true}}},
      {"refill never exceeds the capacity",
       10,
       2,
       {{0ms, true},
        {0ms, true},
        {0ms, false},
        {60000ms, true},
        {60000ms, true},
        {60000ms, false}}},
      {"rate 0: one event, then none ever",
       0,
       1,
       {{0ms, true}, {1000ms, false}, {100000000ms, false}}},
      {"negative rate: likewise", -5, 1, {{0ms, true}, {100000000ms, false}}},
      {"a clock that goes back gains nothing",
       1,
       1,
       {{5000ms, true}, {0ms, false}, {5999ms, false}, {6000ms, true}}},
  };
  for (const auto& c : cases) {
    TokenBucket b(c.rate, c.capacity, t0);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(b.Allow(t0 + c.steps[i].at), c.steps[i].want) << c.name << " / step " << i;
    }
  }
}

TEST(RateLimiter, PerAddressBurstThen429ThenRefill) {
  LogCapture logs;
  Harness h(100, 1e6);
  EXPECT_EQ(h.Burst("192.0.2.1", 100), 100);
  auto w = h.Send("192.0.2.1", "/mcp/tools");
  EXPECT_EQ(h.passed, 100);
  EXPECT_EQ(w.code, 429);
  EXPECT_EQ(w.body,
            "{\"detail\":\"Too many requests. Retry after 1 second.\","
            "\"error\":\"RATE_LIMIT_EXCEEDED\"}\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.headers.Get("Retry-After"), "1");
  EXPECT_NE(logs.Text().find("level=WARN msg=\"per-IP rate limit exceeded\" ip=192.0.2.1 "
                             "path=/mcp/tools"),
            std::string::npos)
      << logs.Text();

  EXPECT_EQ(h.Burst("192.0.2.2", 5), 5) << "other addresses have their own bucket";
  h.Advance(1s);
  EXPECT_EQ(h.Burst("192.0.2.1", 150), 100);
}

// Counts the lines of `text` that contain `needle`.
std::size_t countLines(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Refusals are answered every time, but written at most once a second per address, each
// record telling how many were left out; and all addresses together get at most
// kRefusalRecordsPerSecond records a second.
TEST(RateLimiter, RefusalRecordsAreThinnedPerAddressAndInAll) {
  LogCapture logs;
  Harness h(1, 1e6);
  const std::string kPerIP = "msg=\"per-IP rate limit exceeded\"";
  int refused = 0;
  auto refuse = [&](const std::string& ip, int n) {
    for (int i = 0; i < n; ++i) refused += h.Send(ip).code == 429;
  };
  EXPECT_EQ(h.Burst("192.0.2.1", 1), 1);
  refuse("192.0.2.1", 5);
  h.Advance(999ms);
  refuse("192.0.2.1", 3);
  EXPECT_EQ(refused, 8);
  EXPECT_EQ(countLines(logs.Text(), kPerIP), 1u);
  // Nothing left out yet: the record has no "suppressed" attribute at all.
  EXPECT_NE(logs.Text().find("ip=192.0.2.1 path=/verify\n"), std::string::npos) << logs.Text();
  EXPECT_EQ(logs.Text().find("suppressed=0"), std::string::npos) << logs.Text();
  h.Advance(1ms);  // a second after the record: the next refusal is written, with the count
  EXPECT_EQ(h.Burst("192.0.2.1", 1), 1);
  refuse("192.0.2.1", 1);
  EXPECT_EQ(countLines(logs.Text(), kPerIP), 2u);
  EXPECT_NE(logs.Text().find("ip=192.0.2.1 path=/verify suppressed=7\n"), std::string::npos)
      << logs.Text();

  // Many addresses at one instant share the allowance: the records stop at ten a second,
  // and the addresses left out have their count carried into their next record.
  h.Advance(10s);
  for (int a = 0; a < 30; ++a) {
    std::string ip = "198.51.100." + std::to_string(a);
    EXPECT_EQ(h.Burst(ip, 1), 1);
    refuse(ip, 1);
  }
  EXPECT_EQ(countLines(logs.Text(), kPerIP), 2u + 10u);
  h.Advance(1s);
  refuse("198.51.100.29", 2);
  EXPECT_NE(logs.Text().find("ip=198.51.100.29 path=/verify suppressed=1\n"), std::string::npos)
      << logs.Text();
  EXPECT_EQ(refused, 8 + 1 + 30 + 1);  // a second on, the first request of the two passes
}

TEST(RateLimiter, HalfARequestPerSecond) {
  Harness h(0.5, 1e6);
  EXPECT_EQ(h.Burst("192.0.2.1", 1), 1);
  h.Advance(1999ms);
  EXPECT_EQ(h.Burst("192.0.2.1", 1), 0);
  h.Advance(1ms);
  EXPECT_EQ(h.Burst("192.0.2.1", 1), 1);
}

double RateLimitedCount(std::string_view scope) {
  return metrics::RateLimited.WithLabelValues({scope}).Value();
}

TEST(RateLimiter, GlobalRefusalSpendsTheAddressTokenButNotTheReverse) {
  LogCapture logs;
  const double ip_before = RateLimitedCount("ip"), global_before = RateLimitedCount("global");
  Harness h(0, 1);  // one token per address for good; a global bucket of 2 that refills 1/s
  EXPECT_EQ(h.Burst("192.0.2.1", 1), 1);
  EXPECT_EQ(h.Burst("192.0.2.1", 1), 0) << "per-address refusal";
  EXPECT_EQ(h.Burst("192.0.2.2", 1), 1) << "the refusal above left the global token";
  auto w = h.Send("192.0.2.3");
  EXPECT_EQ(w.code, 429) << "global bucket empty";
  EXPECT_NE(logs.Text().find("msg=\"global rate limit exceeded\" ip=192.0.2.3 path=/verify\n"),
            std::string::npos)
      << logs.Text();
  h.Advance(10s);
  EXPECT_EQ(h.Burst("192.0.2.3", 1), 0) << "its address token went with the global refusal";
  EXPECT_EQ(h.Burst("192.0.2.4", 1), 1);
  // Each refusal is counted once, under the bucket that refused it.
  EXPECT_EQ(RateLimitedCount("ip") - ip_before, 2);
  EXPECT_EQ(RateLimitedCount("global") - global_before, 1);
}

TEST(RateLimiter, ProbePathsAreExempt) {
  struct Case {
    std::string path;
    bool exempt;
  };
  const Case cases[] = {
      {"/healthz", true},  {"/readyz", true},    {"/healthz/", false}, {"/readyz/", false},
      {"/HEALTHZ", false}, {"/healthzz", false}, {"/verify", false},
  };
  for (const auto& c : cases) {
    Harness h(0, 0);
    ASSERT_EQ(h.Burst("192.0.2.9", 1), 1);  // both buckets now empty for good
    auto w = h.Send("192.0.2.9", c.path);
    EXPECT_EQ(w.code == 429, !c.exempt) << c.path;
  }
  // A query is not part of the path.
  Harness h(0, 0);
  ASSERT_EQ(h.Burst("192.0.2.9", 1), 1);
  net::Request r;
  r.path = "/readyz";
  r.target = "/readyz?x=1";
  r.raw_query = "x=1";
  r.remote_addr = "192.0.2.9:1";
  Recorder w;
  h.handler(w, r);
  EXPECT_EQ(w.body, "next");
  EXPECT_EQ(h.limiter.TrackedAddresses(), 1u) << "exempt requests create no bucket";
}

TEST(ClientIP, Table) {
  struct Case {
    std::string remote;
    std::vector<std::string> xff;  // header values in order
    bool trust;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"203.0.113.5:4711", {}, false, "203.0.113.5"},
      {"[2001:db8::5]:4711", {}, false, "2001:db8::5"},
      {"[fe80::1%eth0]:4711", {}, false, "fe80::1%eth0"},
      {"203.0.113.5", {}, false, "203.0.113.5"},
      {"203.0.113.5:", {}, false, "203.0.113.5"},
      {"a:b:c", {}, false, "a:b:c"},
      {"@pipe", {}, false, "@pipe"},
      {"203.0.113.5:1", {"198.51.100.1"}, false, "203.0.113.5"},
      {"203.0.113.5:1", {"198.51.100.1"}, true, "198.51.100.1"},
      {"203.0.113.5:1", {"198.51.100.1, 198.51.100.2"}, true, "198.51.100.2"},
      {"203.0.113.5:1", {"198.51.100.1,2001:DB8::1 "}, true, "2001:DB8::1"},
      {"203.0.113.5:1", {"1.1.1.1,\xc2\xa0 2.2.2.2\t"}, true, "2.2.2.2"},
      {"203.0.113.5:1", {"198.51.100.1, unknown"}, true, "203.0.113.5"},
      {"203.0.113.5:1", {"198.51.100.1, 198.51.100.2:80"}, true, "203.0.113.5"},
      {"203.0.113.5:1", {"fe80::1%eth0"}, true, "203.0.113.5"},
      {"203.0.113.5:1", {"[2001:db8::1]"}, true, "203.0.113.5"},
      {"203.0.113.5:1", {"01.2.3.4"}, true, "203.0.113.5"},
      {"203.0.113.5:1", {"198.51.100.1,"}, true, "203.0.113.5"},
      {"203.0.113.5:1", {"9.9.9.9", "8.8.8.8"}, true, "9.9.9.9"},
      {"203.0.113.5:1", {"", "8.8.8.8"}, true, "203.0.113.5"},
  };
  for (const auto& c : cases) {
    net::Request r;
    r.remote_addr = c.remote;
    for (const auto& v : c.xff) r.headers.Add("X-Forwarded-For", v);
    EXPECT_EQ(clientIP(r, c.trust), c.want) << c.remote << " trust=" << c.trust;
  }
}

TEST(RateLimiter, TrustedProxyAddressIsTheKey) {
  Harness h(1, 1e6, true);
  auto send = [&](std::string xff) {
    net::Request r;
    r.path = "/verify";
    r.remote_addr = "10.0.0.1:5555";  // the proxy
    r.headers.Set("X-Forwarded-For", xff);
    Recorder w;
    h.handler(w, r);
    return w.code;
  };
  EXPECT_EQ(send("198.51.100.1"), 200);
  EXPECT_EQ(send("198.51.100.2"), 200);
  EXPECT_EQ(send("spoofed, 198.51.100.1"), 429);
  EXPECT_EQ(send("garbage"), 200) << "falls back to the proxy's own address";
  EXPECT_EQ(send("garbage"), 429);
}

TEST(RateLimiter, AddressCacheKeepsTheMostRecentTenThousand) {
  Harness h(1, 1e9);
  auto first = h.limiter.getOrCreateIPLimiter("ip-0");
  EXPECT_EQ(h.limiter.getOrCreateIPLimiter("ip-0"), first);
  ASSERT_EQ(h.Burst("ip-1", 2), 1);
  for (int i = 1; i < 10000; ++i) h.limiter.getOrCreateIPLimiter("ip-" + std::to_string(i));
  EXPECT_EQ(h.limiter.TrackedAddresses(), 10000u);
  h.limiter.getOrCreateIPLimiter("ip-0");  // now the most recent; ip-1 the least
  h.limiter.getOrCreateIPLimiter("ip-10000");
  EXPECT_EQ(h.limiter.TrackedAddresses(), 10000u);
  EXPECT_EQ(h.limiter.getOrCreateIPLimiter("ip-0"), first);
  EXPECT_EQ(h.Burst("ip-1", 1), 1) << "an evicted address starts over with a full bucket";
}

TEST(RateLimiter, ConcurrentRequestsShareOneBucketPerAddress) {
  Harness h(100, 1e6);
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<TokenBucket>> seen(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      seen[t] = h.limiter.getOrCreateIPLimiter("198.51.100.7");
      for (int i = 0; i < kEach; ++i) h.Send("198.51.100.7");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(h.passed.load(), 100);
  for (const auto& b : seen) EXPECT_EQ(b, seen[0]);
}

}  // namespace
}  // namespace vek::middleware
