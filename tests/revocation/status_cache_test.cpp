// The status-list cache against a loopback HTTP server: bit order, lifetime and refresh,
// the fetch limits and errors, stale data, cancellation and the serialised fetches.
#include "revocation/status_cache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "revocation/http_util.h"
#include "revocation/test_util.h"
#include "support/scrape.h"

namespace vek::revocation::testing {
// Allocations made so far by the calling thread (alloc_counter.cpp).
std::size_t ThreadAllocations();
}  // namespace vek::revocation::testing

namespace vek::revocation {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using namespace vek::revocation::testing;

class FakeClock {
 public:
  StatusCache::Clock::time_point Now() const {
    return StatusCache::Clock::time_point(std::chrono::nanoseconds(ns_.load()));
  }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  StatusCache::NowFunc Func() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(1h).count()};
};

// Serves the status list at /list, a redirect to it at /moved and an endless redirect at
// /loop; counts the fetches of /list and how many ran at once.
class ListServer {
 public:
  ListServer() : server_([this](net::ResponseWriter& w, net::Request& r) { Serve(w, r); }) {}

  void Set(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
    status_ = status;
  }
  // While held, fetches of /list wait (until Release or the client goes away).
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  int Fetches() const { return fetches_.load(); }
  int MaxInFlight() const { return max_in_flight_.load(); }
  void Stop() { server_.Stop(); }
  std::string URL(std::string_view path = "/list") const { return server_.URL(path); }

 private:
  void Serve(net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/moved" || r.path == "/loop") {
      w.Header().Set("Location", r.path == "/moved" ? "/list" : "/loop");
      w.WriteHeader(302);
      return;
    }
    int now = ++in_flight_;
    for (int seen = max_in_flight_.load();
         now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {
    }
    ++fetches_;
    std::string body;
    int status;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 60s, [&] { return !held_ || r.ctx.Done(); });
      body = body_;
      status = status_;
    }
    --in_flight_;
    w.Header().Set("Content-Type", "application/octet-stream");
    w.WriteHeader(status);
    (void)w.Write(body);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string body_ = std::string("\x80\x00", 2);
  int status_ = 200;
  bool held_ = false;
  std::atomic<int> fetches_{0}, in_flight_{0}, max_in_flight_{0};
  LoopbackServer server_;
};

// Counts the lookups that have queued for a fetch, and waits for a number of them.
class Queue {
 public:
  StatusCache::Options Options(FakeClock& clock) {
    return {.now = clock.Func(), .on_queued = [this] {
              std::lock_guard lock(mu_);
              ++queued_;
              cv_.notify_all();
            }};
  }
  int Queued() {
    std::lock_guard lock(mu_);
    return queued_;
  }
  bool WaitQueued(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return queued_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int queued_ = 0;
};

bool MustLookUp(StatusCache& cache, std::uint64_t index) {
  auto r = cache.IsRevoked(Context::Background(), index);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.value_or(false);
}

// An address where nothing listens any more.
std::string DeadURL() {
  LoopbackServer gone([](net::ResponseWriter&, net::Request&) {});
  std::string url = gone.URL("/list");
  gone.Stop();
  return url;
}

TEST(StatusCacheTest, IndexZeroIsTheMostSignificantBitOfTheFirstByte) {
  struct Case {
    std::string list;
    std::vector<std::uint64_t> revoked;
  } cases[] = {
      {std::string("\x80\x00", 2), {0}},
      {std::string("\x01\x00", 2), {7}},
      {std::string("\x00\x01", 2), {15}},
      {std::string("\xA5\xFF", 2), {0, 2, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
  };
  ListServer server;
  for (const auto& c : cases) {
    server.Set(c.list);
    auto cache = StatusCache::New(server.URL(), 1h);
    ASSERT_TRUE(cache->WarmUp().has_value());
    for (std::uint64_t i = 0; i < 16; ++i) {
      bool want = std::find(c.revoked.begin(), c.revoked.end(), i) != c.revoked.end();
      EXPECT_EQ(MustLookUp(*cache, i), want) << "list " << text::Hex(c.list) << " index " << i;
    }
    // Past the end of the list nothing is revoked.
    for (std::uint64_t i :
         {std::uint64_t{16}, std::uint64_t{1} << 40, std::numeric_limits<std::uint64_t>::max()}) {
      EXPECT_FALSE(MustLookUp(*cache, i)) << i;
    }
  }
}

TEST(StatusCacheTest, FreshListIsAnsweredFromMemoryAndRefetchedOnlyAfterItsLifetime) {
  ListServer server;
  FakeClock clock;
  auto cache = StatusCache::New(server.URL(), 10s, {.now = clock.Func()});
  EXPECT_FALSE(cache->Ready());
  const char* kAge = "vek_revocation_status_list_age_seconds";
  EXPECT_EQ(testsupport::Scrape(kAge), std::nullopt) << "no age before the first fetch";
  ASSERT_TRUE(cache->WarmUp().has_value());
  EXPECT_TRUE(cache->Ready());
  EXPECT_EQ(server.Fetches(), 1);
  EXPECT_EQ(testsupport::Scrape(kAge), 0);
  ASSERT_TRUE(cache->WarmUp().has_value());  // a snapshot exists: no second fetch
  EXPECT_EQ(server.Fetches(), 1);

  server.Set(std::string("\x40", 1));
  clock.Advance(10s);  // exactly the lifetime: still fresh
  EXPECT_TRUE(MustLookUp(*cache, 0));
  EXPECT_EQ(server.Fetches(), 1);
  EXPECT_EQ(testsupport::Scrape(kAge), 10);

  clock.Advance(1ns);
  EXPECT_FALSE(MustLookUp(*cache, 0));
  EXPECT_TRUE(MustLookUp(*cache, 1));
  EXPECT_EQ(server.Fetches(), 2);
  EXPECT_EQ(testsupport::Scrape(kAge), 0) << "a refresh makes the list young again";
}

TEST(StatusCacheTest, FreshLookupAllocatesNothing) {
  ListServer server;
  auto cache = StatusCache::New(server.URL(), 1h);
  ASSERT_TRUE(cache->WarmUp().has_value());
  const Context ctx = Context::Background();
  bool any = false;
  const std::size_t before = ThreadAllocations();
  for (std::uint64_t i = 0; i < 1000; ++i) {
    auto r = cache->IsRevoked(ctx, i);
    any = any || (r.has_value() && *r);
  }
  EXPECT_EQ(ThreadAllocations() - before, 0u);
  EXPECT_TRUE(any);
}

TEST(StatusCacheTest, ZeroLifetimeRefetchesOnEveryLookup) {
  ListServer server;
  auto cache = StatusCache::New(server.URL(), 0s);
  ASSERT_TRUE(cache->WarmUp().has_value());
  for (int i = 0; i < 3; ++i) {
    int before = server.Fetches();
    server.Set(i % 2 == 0 ? std::string("\x00", 1) : std::string("\x80", 1));
    EXPECT_EQ(MustLookUp(*cache, 0), i % 2 == 1);
    EXPECT_EQ(server.Fetches(), before + 1);
  }
}

TEST(StatusCacheTest, FetchFailuresNameTheirCause) {
  ListServer server;
  RawReplyServer short_body("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" +
                            std::string(50, '\xff'));
  const std::string dead = DeadURL();
  struct Case {
    std::string name;
    std::string url;
    std::string body;
    int status;
    std::vector<std::string> accepted;  // the error must start with one of these
  } cases[] = {
      {"not found", server.URL(), "x", 404, {"HTTP GET " + server.URL() + " returned 404"}},
      {"empty", server.URL(), "", 200, {"status list from " + server.URL() + " is empty"}},
      {"one byte too many",
       server.URL(),
       std::string(kMaxStatusListBytes + 1, '\0'),
       200,
       {"status list from " + server.URL() + " exceeds 1048576 byte limit"}},
      // Either the client notices the short body itself or the length check does.
      {"short body",
       short_body.URL("/list"),
       "",
       200,
       {"status list from " + short_body.URL("/list") + " truncated or unreadable: ",
        "status list from " + short_body.URL("/list") +
            " truncated: Content-Length 100, read 50 bytes"}},
      {"nobody listening", dead, "", 200, {"HTTP GET " + dead + ": "}},
      {"endless redirects",
       server.URL("/loop"),
       "",
       200,
       {"HTTP GET " + server.URL("/loop") + ": "}},
      // A URL that does not parse is never sent: the request cannot be built.
      {"control character",
       server.URL("/li\nst"),
       "",
       200,
       {"building request for " + server.URL("/li\nst") + ": "}},
      {"bad escape",
       server.URL("/%zz"),
       "",
       200,
       {"building request for " + server.URL("/%zz") + ": parse \"" + server.URL("/%zz") +
        "\": invalid URL escape \"%zz\""}},
      {"unclosed IPv6 host",
       "http://[::1/x",
       "",
       200,
       {"building request for http://[::1/x: parse \"http://[::1/x\": missing ']' in host"}},
      {"blank in the path",
       server.URL("/a b"),
       "",
       200,
       {"building request for " + server.URL("/a b") + ": parse "}},
      {"blank in the host",
       "http://127.0.0.1 /list",
       "",
       200,
       {"building request for http://127.0.0.1 /list: parse "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Set(c.body, c.status);
    auto cache = StatusCache::New(c.url, 1h);
    auto st = cache->WarmUp();
    ASSERT_FALSE(st.has_value());
    bool matched = false;
    for (const auto& prefix : c.accepted)
      matched = matched || st.error().Text().starts_with(prefix);
    EXPECT_TRUE(matched) << st.error().Text();
    EXPECT_FALSE(cache->Ready());
    // A lookup tries again and fails closed, wrapping the same cause.
    auto r = cache->IsRevoked(Context::Background(), 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Text(),
                StartsWith("revocation: no valid status list snapshot available: " +
                           st.error().Text().substr(0, 20)));
  }
}

// A chunked answer that also declares a length: the client goes by the chunks and the
// cache compares the count with the declared length.
TEST(StatusCacheTest, DeclaredLengthMustMatchTheBytesRead) {
  auto chunked = [](std::string_view length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::string(length) +
           "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n32\r\n\x80" +
           std::string(49, '\0') + "\r\n0\r\n\r\n";
  };
  RawReplyServer server(chunked("100"));
  auto cache = StatusCache::New(server.URL("/list"), 0s);
  auto st = cache->WarmUp();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "status list from " + server.URL("/list") +
                                   " truncated: Content-Length 100, read 50 bytes");
  server.SetReply(chunked("50"));
  auto matching = StatusCache::New(server.URL("/list"), 1h);
  auto warm = matching->WarmUp();
  ASSERT_TRUE(warm.has_value()) << warm.error().Text();
  EXPECT_TRUE(MustLookUp(*matching, 0));
}

TEST(StatusCacheTest, FollowsRedirects) {
  ListServer server;
  auto cache = StatusCache::New(server.URL("/moved"), 1h);
  ASSERT_TRUE(cache->WarmUp().has_value());
  EXPECT_TRUE(MustLookUp(*cache, 0));
}

TEST(StatusCacheTest, EmptyListFailsWarmUpUntilALookupFetchesAGoodOne) {
  ListServer server;
  server.Set("");
  auto cache = StatusCache::New(server.URL(), 1h);
  auto st = cache->WarmUp();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "status list from " + server.URL() + " is empty");
  EXPECT_FALSE(cache->Ready());

  server.Set(std::string("\x01", 1));
  EXPECT_TRUE(MustLookUp(*cache, 7));
  EXPECT_TRUE(cache->Ready());
}

TEST(StatusCacheTest, LargestListIsAcceptedAndAnOversizedOneKeepsTheOldSnapshot) {
  ListServer server;
  FakeClock clock;
  std::string largest(kMaxStatusListBytes, '\0');
  largest.back() = '\x01';
  server.Set(largest);
  auto cache = StatusCache::New(server.URL(), 1s, {.now = clock.Func()});
  ASSERT_TRUE(cache->WarmUp().has_value());
  const std::uint64_t last = kMaxStatusListBytes * 8 - 1;
  EXPECT_TRUE(MustLookUp(*cache, last));
  EXPECT_FALSE(MustLookUp(*cache, last + 1));

  std::string oversized(kMaxStatusListBytes + 1, '\xff');
  server.Set(oversized);
  clock.Advance(2s);
  LogCapture logs;
  EXPECT_TRUE(MustLookUp(*cache, last));
  EXPECT_FALSE(MustLookUp(*cache, 0));  // still the old list
  auto warnings = logs.Matching({"status list refresh failed, serving stale data"});
  ASSERT_THAT(warnings, SizeIs(2));
  EXPECT_THAT(warnings[0], HasSubstr("exceeds 1048576 byte limit"));
}

TEST(StatusCacheTest, ShortBodyKeepsTheOldSnapshot) {
  RawReplyServer server("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\n\x80");
  FakeClock clock;
  auto cache = StatusCache::New(server.URL("/list"), 1s, {.now = clock.Func()});
  ASSERT_TRUE(cache->WarmUp().has_value());

  server.SetReply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" +
                  std::string(50, '\0'));
  clock.Advance(2s);
  LogCapture logs;
  EXPECT_TRUE(MustLookUp(*cache, 0));
  auto warnings = logs.Matching({"status list refresh failed, serving stale data"});
  ASSERT_THAT(warnings, SizeIs(1));
  EXPECT_THAT(warnings[0],
              HasSubstr("\"error\":\"status list from " + server.URL("/list") + " truncated"));
}

TEST(StatusCacheTest, ServerGoingDownLeavesFreshLookupsSilentAndStaleOnesWarning) {
  ListServer server;
  FakeClock clock;
  auto cache = StatusCache::New(server.URL(), 10s, {.now = clock.Func()});
  ASSERT_TRUE(cache->WarmUp().has_value());
  server.Stop();

  LogCapture logs;
  clock.Advance(5s);
  EXPECT_TRUE(MustLookUp(*cache, 0));
  EXPECT_FALSE(MustLookUp(*cache, 1));
  EXPECT_THAT(logs.Lines(), SizeIs(0));

  clock.Advance(6s);
  EXPECT_TRUE(MustLookUp(*cache, 0));
  EXPECT_FALSE(MustLookUp(*cache, 1));
  auto warnings =
      logs.Matching({"\"level\":\"WARN\"", "status list refresh failed, serving stale data"});
  ASSERT_THAT(warnings, SizeIs(2));  // every stale lookup tries again
  EXPECT_THAT(warnings[0], HasSubstr("\"error\":\"HTTP GET " + server.URL() + ": "));
  EXPECT_TRUE(cache->Ready());
}

TEST(StatusCacheTest, NoSnapshotAndNoServerIsAnError) {
  auto cache = StatusCache::New(DeadURL(), 1h);
  ASSERT_FALSE(cache->WarmUp().has_value());
  for (int i = 0; i < 2; ++i) {
    auto r = cache->IsRevoked(Context::Background(), 3);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Text(),
                StartsWith("revocation: no valid status list snapshot available: HTTP GET "));
  }
  EXPECT_FALSE(cache->Ready());
}

TEST(StatusCacheTest, EndedRequestNeverTouchesTheNetwork) {
  ListServer server;
  FakeClock clock;
  auto cache = StatusCache::New(server.URL(), 1s, {.now = clock.Func()});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();

  auto r = cache->IsRevoked(ctx, 0);  // no snapshot yet
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  EXPECT_EQ(server.Fetches(), 0);

  ASSERT_TRUE(cache->WarmUp().has_value());
  clock.Advance(2s);  // stale
  r = cache->IsRevoked(ctx, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  EXPECT_EQ(server.Fetches(), 1);

  auto [expired, release] = Context::WithTimeout(Context::Background(), -1s);
  r = cache->IsRevoked(expired, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
  EXPECT_EQ(server.Fetches(), 1);
  release();
}

TEST(StatusCacheTest, FetchOutlivesTheRequestThatStartedIt) {
  ListServer server;
  auto cache = StatusCache::New(server.URL(), 1h);
  server.Hold();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Result<bool> result = false;
  std::thread lookup([&, ctx = ctx] { result = cache->IsRevoked(ctx, 0); });
  while (server.Fetches() == 0) std::this_thread::sleep_for(1ms);
  cancel();  // the request goes away while its fetch is under way
  server.Release();
  lookup.join();
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_TRUE(*result);
  EXPECT_TRUE(cache->Ready());
}

TEST(StatusCacheTest, ConcurrentLookupsShareOneFetch) {
  ListServer server;
  FakeClock clock;
  Queue queue;
  auto cache = StatusCache::New(server.URL(), 10s, queue.Options(clock));
  auto lookAll = [&] {
    const int queued_before = queue.Queued();
    std::vector<std::thread> threads;
    std::atomic<int> revoked{0};
    server.Hold();
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        auto r = cache->IsRevoked(Context::Background(), 0);
        if (r.has_value() && *r) ++revoked;
      });
    }
    // Every lookup has queued while the fetch is held.
    EXPECT_TRUE(queue.WaitQueued(queued_before + 8));
    server.Release();
    for (auto& t : threads) t.join();
    return revoked.load();
  };
  // With no snapshot yet, then with a stale one: one fetch each time, never two at once,
  // and the waiting lookups find the fetched list fresh.
  EXPECT_EQ(lookAll(), 8);
  EXPECT_EQ(server.Fetches(), 1);
  clock.Advance(11s);
  EXPECT_EQ(lookAll(), 8);
  EXPECT_EQ(server.Fetches(), 2);
  EXPECT_EQ(server.MaxInFlight(), 1);
}

TEST(StatusCacheTest, LookupsQueuedBehindAFailedFetchTakeItsOutcome) {
  // With a server that hangs, lookups that each fetched in turn would wait one time-out
  // per lookup ahead of them; those that waited behind a failed fetch share its failure.
  ListServer server;
  FakeClock clock;
  Queue queue;
  auto cache = StatusCache::New(server.URL(), 10s, queue.Options(clock));
  LogCapture logs;
  auto lookAll = [&] {
    const int queued_before = queue.Queued();
    std::vector<Result<bool>> results(8, false);
    std::vector<std::thread> threads;
    server.Hold();
    for (std::size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] { results[i] = cache->IsRevoked(Context::Background(), 0); });
    }
    // Every lookup has queued while the fetch is held.
    EXPECT_TRUE(queue.WaitQueued(queued_before + 8));
    server.Release();
    for (auto& t : threads) t.join();
    return results;
  };

  server.Set("", 500);
  for (const auto& r : lookAll()) {
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Text(), HasSubstr(" returned 500"));
  }
  EXPECT_EQ(server.Fetches(), 1);
  // A lookup that comes afterwards tries again, and a stale list is refreshed the same way.
  server.Set(std::string("\x80", 1));
  EXPECT_TRUE(MustLookUp(*cache, 0));
  EXPECT_EQ(server.Fetches(), 2);
  clock.Advance(11s);
  server.Set("", 500);
  for (const auto& r : lookAll()) {
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_TRUE(*r);  // from the stale list
  }
  EXPECT_EQ(server.Fetches(), 3);
  EXPECT_THAT(logs.Matching({"status list refresh failed, serving stale data", "returned 500"}),
              SizeIs(8));
  EXPECT_TRUE(MustLookUp(*cache, 0));
  EXPECT_EQ(server.Fetches(), 4);
}

}  // namespace
}  // namespace vek::revocation
