// The in-memory nonce store: window arithmetic in whole seconds, capacity and sweep,
// and exactly-once acceptance under concurrency.
#include "nonce/memory_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/encoding.h"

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

// The store's algorithm written out plainly: a map, and a sweep that visits every entry.
class ReferenceStore {
 public:
  ReferenceStore(std::int64_t max, std::chrono::nanoseconds ttl)
      : max_(max), ttl_secs_(std::chrono::duration_cast<std::chrono::seconds>(ttl).count()) {}
  Want Check(TimePoint t, const std::string& jti) {
    const std::int64_t now = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    if (auto it = seen_.find(jti); it != seen_.end()) {
      if (now - it->second < ttl_secs_) return Want::Replay;
      seen_.erase(it);
    }
    if (static_cast<std::int64_t>(seen_.size()) >= max_) {
      std::erase_if(seen_, [&](const auto& e) { return now - e.second >= ttl_secs_; });
    }
    if (static_cast<std::int64_t>(seen_.size()) >= max_) return Want::Exhausted;
    seen_[jti] = now;
    return Want::Ok;
  }
  std::size_t Len() const { return seen_.size(); }

 private:
  std::unordered_map<std::string, std::int64_t> seen_;
  std::int64_t max_;
  std::int64_t ttl_secs_;
};

Want Outcome(const Status& st) {
  if (st) return Want::Ok;
  if (st.error().Is(ErrReplayDetected)) return Want::Replay;
  EXPECT_TRUE(st.error().Is(ErrStoreExhausted)) << st.error().Text();
  return Want::Exhausted;
}

// Drives the store and the plain algorithm through the same checks and compares every
// outcome and the number of entries held; small capacities make sweeps frequent.
TEST(MemoryStore, SweepByRecordedSecondMatchesTheFullSweep) {
  using std::chrono::milliseconds;
  struct ClockRun {
    std::string name;
    std::vector<milliseconds> at;  // instants after kS, one per check, in the order given
  };
  auto steady = [](int n, milliseconds step) {
    std::vector<milliseconds> v;
    for (int i = 0; i < n; ++i) v.push_back(step * i);
    return v;
  };
  std::vector<ClockRun> runs = {
      {"steady, several checks per second", steady(60, 300ms)},
      {"steady, one check every 2 s", steady(40, 2000ms)},
      {"steps back inside the window",
       {0ms, 1000ms, 2000ms, 3000ms, 1500ms, 1000ms, 4000ms, 5000ms, 2500ms, 6000ms, 7000ms, 8000ms,
        3000ms, 9000ms, 10000ms, 11000ms, 12000ms}},
      {"steps back beyond the window and forward again",
       {50000ms, 51000ms, 52000ms, 0ms, 1000ms, 2000ms, 3000ms, 53000ms, 54000ms, 55000ms, 4000ms,
        60000ms, 61000ms, 62000ms, 63000ms, 64000ms}},
      {"jumps forward past the window, then back",
       {0ms, 0ms, 1000ms, 100000ms, 100000ms, 100001ms, 2000ms, 3000ms, 200000ms, 4000ms, 200500ms,
        201000ms}},
      {"the same second repeated, then a step back by one",
       {5000ms, 5100ms, 5200ms, 5300ms, 4900ms, 4800ms, 5999ms, 6000ms, 3999ms, 9000ms, 9500ms}},
  };
  std::mt19937 rng(20240601);
  for (int r = 0; r < 4; ++r) {  // wandering clocks: mostly forward, sometimes far back
    ClockRun run{"wandering clock " + std::to_string(r), {}};
    std::int64_t t = 10000;
    for (int i = 0; i < 300; ++i) {
      std::int64_t d = static_cast<std::int64_t>(rng() % 2500) - 500;
      if (rng() % 25 == 0) d = -static_cast<std::int64_t>(rng() % 20000);
      t = std::max<std::int64_t>(0, t + d);
      run.at.push_back(milliseconds(t));
    }
    runs.push_back(std::move(run));
  }
  const std::vector<std::int64_t> capacities = {1, 2, 3, 5, 8};
  const std::vector<std::chrono::nanoseconds> windows = {999ms, 1s, 3s, 10s};
  for (const auto& run : runs) {
    for (std::int64_t cap : capacities) {
      for (auto ttl : windows) {
        Fixture f(cap, ttl);
        ReferenceStore ref(cap, ttl);
        std::mt19937 pick(static_cast<unsigned>(cap * 1000 + ttl.count() / 1000000));
        for (std::size_t i = 0; i < run.at.size(); ++i) {
          // A small pool of jtis, so that replays and expired re-uses happen too.
          std::string jti = "inv:" + std::to_string(pick() % 12);
          const TimePoint t = kS + run.at[i];
          Want want = ref.Check(t, jti);
          Want got = Outcome(f.At(t, jti));
          ASSERT_EQ(got, want) << run.name << ", capacity " << cap << ", window " << ttl.count()
                               << "ns, check " << i << " of " << jti;
          ASSERT_EQ(f.store->Len(), ref.Len()) << run.name << ", check " << i;
        }
      }
    }
  }
}

// Many entries through growth, deletion from the middle of probe runs and slot reuse:
// every recorded jti stays findable, every swept one is gone, long jtis included.
TEST(MemoryStore, ManyEntriesSurviveGrowthAndSweeps) {
  Fixture f(5000, 10s);
  auto jti = [](int i) {
    std::string s = "inv:" + std::to_string(i);
    if (i % 3 == 0) s += std::string(60, 'x');  // longer than the inline room
    return s;
  };
  for (int i = 0; i < 5000; ++i) {
    Expect(f.At(kS + std::chrono::milliseconds(i * 4), jti(i)), Want::Ok, "fill " + jti(i));
  }
  // Full. At kS+20s everything recorded in seconds 0 to 10 (i < 2750) has expired.
  Expect(f.At(kS + 20s, "inv:new"), Want::Ok, "after the sweep");
  EXPECT_EQ(f.store->Len(), 2251u);
  for (int i = 2750; i < 5000; ++i) Expect(f.At(kS + 20s, jti(i)), Want::Replay, "kept " + jti(i));
  for (int i = 0; i < 2700; ++i) Expect(f.At(kS + 20s, jti(i)), Want::Ok, "swept " + jti(i));
  EXPECT_EQ(f.store->Len(), 4951u);
}

// Long jtis are held by their digest: replays of them are still refused, texts that differ
// in one byte still differ, no shorter jti can stand for one, and holding many costs
// nothing per byte of jti.
TEST(MemoryStore, LongJtisAreHeldByTheirDigest) {
  Fixture f(100, 3600s);
  const std::string big(600000, 'j');
  std::string other = big;
  other.back() = 'k';
  std::string digest_like(40, '\0');
  const auto d = encoding::Sha256(big);
  std::memcpy(digest_like.data(), d.data(), d.size());
  const std::string at_limit(40, 'j'), below(39, 'j');
  Expect(f.At(kS, big), Want::Ok, "long");
  Expect(f.At(kS, big), Want::Replay, "long again");
  Expect(f.At(kS, other), Want::Ok, "one byte apart");
  Expect(f.At(kS, digest_like), Want::Ok, "its digest, sent as a jti");
  Expect(f.At(kS, digest_like), Want::Replay, "that jti again");
  Expect(f.At(kS, at_limit), Want::Ok, "40 bytes");
  Expect(f.At(kS, below), Want::Ok, "39 bytes");
  Expect(f.At(kS, at_limit), Want::Replay, "40 bytes again");
  Expect(f.At(kS, below), Want::Replay, "39 bytes again");
  Expect(f.At(kS + 3600s, big), Want::Ok, "long, after the window");
  EXPECT_EQ(f.store->Len(), 5u);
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
