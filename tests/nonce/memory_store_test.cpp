// The in-memory nonce store: window arithmetic in whole seconds, capacity and sweep,
// and exactly-once acceptance under concurrency.
#include "nonce/memory_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vek::nonce {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

constexpr TimePoint kS{std::chrono::seconds(1'700'000'000)};

// A store on a clock the test moves by hand.
struct Fixture {
  explicit Fixture(std::int64_t max, std::chrono::nanoseconds ttl) : store(New(max, ttl)) {
    store->SetNowFunc([this] { return now; });
  }
  Status At(TimePoint t, std::string_view jti) {
    now = t;
    return store->Check(jti);
  }
  TimePoint now = kS;
  std::unique_ptr<Store> store;
};

enum class Want { Ok, Replay, Exhausted };

void Expect(const Status& st, Want want, const std::string& where) {
  switch (want) {
    case Want::Ok:
      EXPECT_TRUE(st.has_value()) << where << ": " << st.error().Text();
      break;
    case Want::Replay:
      ASSERT_FALSE(st.has_value()) << where;
      EXPECT_TRUE(st.error().Is(ErrReplayDetected)) << where << ": " << st.error().Text();
      break;
    case Want::Exhausted:
      ASSERT_FALSE(st.has_value()) << where;
      EXPECT_TRUE(st.error().Is(ErrStoreExhausted)) << where << ": " << st.error().Text();
      break;
  }
}

TEST(MemoryStore, ErrorTexts) {
  EXPECT_EQ(ErrReplayDetected.Text(),
            "nonce replay detected: this invocation JTI has already been consumed");
  EXPECT_EQ(ErrStoreExhausted.Text(), "nonce store at capacity with no expired entries to evict");
  EXPECT_FALSE(ErrReplayDetected.Is(ErrStoreExhausted));
}

// Each scenario is a sequence of checks of one store at given instants.
struct Step {
  std::chrono::milliseconds at;  // after kS
  std::string jti;
  Want want;
};
struct Scenario {
  std::string name;
  std::int64_t max;
  std::chrono::nanoseconds ttl;
  std::vector<Step> steps;
  std::size_t final_len;
};

TEST(MemoryStore, Scenarios) {
  const std::vector<Scenario> scenarios = {
      {"window edge: refused at S+3599, accepted and re-recorded at S+3600",
       100,
       3600s,
       {{0s, "a", Want::Ok},
        {3599s, "a", Want::Replay},
        {3600s, "a", Want::Ok},
        {3600s + 3599s, "a", Want::Replay},
        {7200s, "a", Want::Ok}},
       1},
      {"a refused replay does not refresh the entry",
       100,
       3600s,
       {{0s, "a", Want::Ok}, {100s, "a", Want::Replay}, {3600s, "a", Want::Ok}},
       1},
      {"the fraction of a second is dropped from the clock",
       100,
       1s,
       {{900ms, "a", Want::Ok}, {1100ms, "a", Want::Ok}, {1900ms, "a", Want::Replay}},
       1},
      {"a window of 1.9 s counts as 1 s",
       100,
       1900ms,
       {{0s, "a", Want::Ok}, {999ms, "a", Want::Replay}, {1s, "a", Want::Ok}},
       1},
      {"a window below one second accepts every check",
       100,
       999ms,
       {{0s, "a", Want::Ok}, {0s, "a", Want::Ok}, {0s, "a", Want::Ok}},
       1},
      {"capacity 0 refuses everything", 0, 3600s, {{0s, "a", Want::Exhausted}}, 0},
      {"a negative capacity refuses everything", -5, 3600s, {{0s, "a", Want::Exhausted}}, 0},
      {"full: a new jti is refused and not recorded; a replay is still a replay",
       2,
       3600s,
       {{0s, "a", Want::Ok},
        {10s, "b", Want::Ok},
        {20s, "c", Want::Exhausted},
        {30s, "a", Want::Replay},
        {40s, "c", Want::Exhausted}},
       2},
      {"full: the sweep removes every expired entry and makes room",
       3,
       3600s,
       {{0s, "a", Want::Ok},
        {5s, "b", Want::Ok},
        {100s, "d", Want::Ok},
        {3599s, "c", Want::Exhausted},  // a is only 3599 s old: nothing to sweep
        {3605s, "c", Want::Ok},         // a and b swept, d stays
        {3606s, "e", Want::Ok},         // room for e proves both were swept
        {3607s, "f", Want::Exhausted},
        {3607s, "d", Want::Replay}},
       3},
      {"full: an expired entry of the same jti is replaced without a sweep",
       1,
       3600s,
       {{0s, "a", Want::Ok}, {3600s, "a", Want::Ok}, {3601s, "a", Want::Replay}},
       1},
      {"the clock stepping back makes a recorded jti a replay",
       100,
       3600s,
       {{10'000s, "a", Want::Ok}, {0s, "a", Want::Replay}},
       1},
      {"the empty jti is recorded like any other",
       100,
       3600s,
       {{0s, "", Want::Ok}, {1s, "", Want::Replay}},
       1},
  };
  for (const auto& sc : scenarios) {
    Fixture f(sc.max, sc.ttl);
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
      const auto& st = sc.steps[i];
      Expect(f.At(kS + st.at, st.jti), st.want, sc.name + " / step " + std::to_string(i));
    }
    EXPECT_EQ(f.store->Len(), sc.final_len) << sc.name;
  }
}

TEST(MemoryStore, SweepLeavesUnexpiredEntriesAndRecordsTheirSeconds) {
  // After a sweep at S+3600 the survivors keep their original second: b (recorded at
  // S+1800) expires at S+5400, not an hour after the sweep.
  Fixture f(2, 3600s);
  Expect(f.At(kS, "a"), Want::Ok, "a");
  Expect(f.At(kS + 1800s, "b"), Want::Ok, "b");
  Expect(f.At(kS + 3600s, "c"), Want::Ok, "c after sweep");
  Expect(f.At(kS + 5399s, "b"), Want::Replay, "b inside");
  Expect(f.At(kS + 5400s, "b"), Want::Ok, "b expired");
}

TEST(MemoryStore, ConcurrentChecksAcceptEachJtiOnce) {
  auto store = New(100'000, 3600s);
  constexpr int kThreads = 8, kJtis = 2000;
  std::atomic<int> accepted{0}, replays{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kJtis; ++i) {
        auto st = store->Check("inv:" + std::to_string(i));
        if (st) {
          ++accepted;
        } else if (st.error().Is(ErrReplayDetected)) {
          ++replays;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted.load(), kJtis);
  EXPECT_EQ(replays.load(), (kThreads - 1) * kJtis);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(store->Len(), static_cast<std::size_t>(kJtis));
}

TEST(MemoryStore, UsesTheSystemClockByDefault) {
  auto store = New(10, 3600s);
  ASSERT_TRUE(store->Check("x").has_value());
  Expect(store->Check("x"), Want::Replay, "second check");
}

}  // namespace
}  // namespace vek::nonce
