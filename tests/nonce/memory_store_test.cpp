// The in-memory nonce store: the window in whole seconds, the retention beyond it, capacity
// and sweeps against a plain model, no invocation accepted twice whatever the clock and the
// claims, exactly-once acceptance under concurrency, and the memory a full record takes.
#include "nonce/memory_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vek::nonce {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kS = 1'700'000'000;

// A fresh invocation: issued now, over a chain that never expires.
Use Fresh(std::string_view jti, std::int64_t now) {
  return {.jti = jti, .now = now, .issued_at = now};
}

enum class Want { Ok, Replay, Exhausted, TooOld, FromFuture };

Want Outcome(const Status& st) {
  if (st) return Want::Ok;
  if (st.error().Is(ErrReplayDetected)) return Want::Replay;
  if (st.error().Is(ErrStoreExhausted)) return Want::Exhausted;
  if (st.error().Is(ErrInvocationTooOld)) return Want::TooOld;
  if (st.error().Is(ErrInvocationFromFuture)) return Want::FromFuture;
  ADD_FAILURE() << "unexpected error: " << st.error().Text();
  return Want::Exhausted;
}

std::string Name(Want w) {
  switch (w) {
    case Want::Ok:
      return "Ok";
    case Want::Replay:
      return "Replay";
    case Want::Exhausted:
      return "Exhausted";
    case Want::TooOld:
      return "TooOld";
    case Want::FromFuture:
      return "FromFuture";
  }
  return "?";
}

TEST(MemoryStore, ErrorTexts) {
  EXPECT_EQ(ErrReplayDetected.Text(),
            "nonce replay detected: this invocation JTI has already been consumed");
  EXPECT_EQ(ErrStoreExhausted.Text(), "nonce store at capacity with no expired entries to evict");
  EXPECT_FALSE(ErrReplayDetected.Is(ErrStoreExhausted));
  EXPECT_FALSE(ErrInvocationTooOld.Is(ErrReplayDetected));
}

// The window as before, for fresh invocations: each scenario is a sequence of checks of
// one store at given seconds.
struct Step {
  std::int64_t at;  // seconds after kS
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

void RunScenario(const Scenario& sc, std::chrono::nanoseconds max_ttl = 0s) {
  Store store(sc.max, sc.ttl, max_ttl);
  for (std::size_t i = 0; i < sc.steps.size(); ++i) {
    const auto& st = sc.steps[i];
    EXPECT_EQ(Name(Outcome(store.Check(Fresh(st.jti, kS + st.at)))), Name(st.want))
        << sc.name << " / step " << i;
  }
  EXPECT_EQ(store.Len(), sc.final_len) << sc.name;
}

TEST(MemoryStore, WindowScenarios) {
  const std::vector<Scenario> scenarios = {
      {"window edge: refused at S+3599, accepted and re-recorded at S+3600",
       100,
       3600s,
       {{0, "a", Want::Ok},
        {3599, "a", Want::Replay},
        {3600, "a", Want::Ok},
        {3600 + 3599, "a", Want::Replay},
        {7200, "a", Want::Ok}},
       1},
      {"a refused replay does not refresh the entry",
       100,
       3600s,
       {{0, "a", Want::Ok}, {100, "a", Want::Replay}, {3600, "a", Want::Ok}},
       1},
      {"a window of 1.9 s counts as 1 s",
       100,
       1900ms,
       {{0, "a", Want::Ok}, {0, "a", Want::Replay}, {1, "a", Want::Ok}},
       1},
      {"a window below one second keeps no record and accepts every check",
       100,
       999ms,
       {{0, "a", Want::Ok}, {0, "a", Want::Ok}, {0, "a", Want::Ok}},
       0},
      {"capacity 0 refuses everything", 0, 3600s, {{0, "a", Want::Exhausted}}, 0},
      {"capacity 0 refuses even with no window", 0, 0s, {{0, "a", Want::Exhausted}}, 0},
      {"a negative capacity refuses everything", -5, 3600s, {{0, "a", Want::Exhausted}}, 0},
      {"full: a new jti is refused and not recorded; a replay is still a replay",
       2,
       3600s,
       {{0, "a", Want::Ok},
        {10, "b", Want::Ok},
        {20, "c", Want::Exhausted},
        {30, "a", Want::Replay},
        {40, "c", Want::Exhausted}},
       2},
      {"full: the sweep removes every expired entry and makes room",
       3,
       3600s,
       {{0, "a", Want::Ok},
        {5, "b", Want::Ok},
        {100, "d", Want::Ok},
        {3599, "c", Want::Exhausted},  // a is only 3599 s old: nothing to sweep
        {3605, "c", Want::Ok},         // a and b swept (or c took a's slot), d stays
        {3606, "e", Want::Ok},         // room for e proves both are gone
        {3607, "f", Want::Exhausted},
        {3607, "d", Want::Replay}},
       3},
      {"full: an expired entry of the same jti is replaced without a sweep",
       1,
       3600s,
       {{0, "a", Want::Ok}, {3600, "a", Want::Ok}, {3601, "a", Want::Replay}},
       1},
      {"the clock stepping back makes a recorded jti a replay",
       100,
       3600s,
       {{10'000, "a", Want::Ok}, {0, "a", Want::Replay}},
       1},
      {"the empty jti is recorded like any other",
       100,
       3600s,
       {{0, "", Want::Ok}, {1, "", Want::Replay}},
       1},
  };
  for (const auto& sc : scenarios) RunScenario(sc);
}

// Beyond the window: with a window of 10 s and a cap of 100 s, each invocation's fate by
// its iat and its chain's expiry. Every step is a use the chain verifier lets through (the
// chain verifies at that second) unless it says otherwise.
TEST(MemoryStore, RetentionScenarios) {
  struct Inv {
    std::string jti;
    std::int64_t iat;                     // after kS
    std::optional<std::int64_t> expires;  // after kS
  };
  struct RStep {
    std::int64_t at;
    std::size_t inv;
    Want want;
  };
  struct RScenario {
    std::string name;
    std::vector<Inv> invs;
    std::vector<RStep> steps;
    std::size_t final_len;
  };
  const std::vector<RScenario> scenarios = {
      {"no expiry: remembered past the window, too old from iat + cap",
       {{"a", 0, std::nullopt}},
       {{0, 0, Want::Ok},
        {9, 0, Want::Replay},
        {10, 0, Want::Replay},  // the window alone would have forgotten it here
        {99, 0, Want::Replay},
        {100, 0, Want::TooOld}},
       1},
      {"a chain expiring inside the cap: remembered through its last second",
       {{"b", 0, 30}},
       {{0, 0, Want::Ok}, {10, 0, Want::Replay}, {30, 0, Want::Replay}},
       1},
      {"a chain expiring inside the window: remembered for the window",
       {{"c", 0, 3}},
       {{0, 0, Want::Ok}, {3, 0, Want::Replay}},
       1},
      {"a chain outliving the cap: the cap decides",
       {{"d", 0, 100000}},
       {{0, 0, Want::Ok}, {99, 0, Want::Replay}, {100, 0, Want::TooOld}, {5000, 0, Want::TooOld}},
       1},
      {"sent for the first time long after its iat: too old, not recorded",
       {{"e", -100, std::nullopt}, {"f", -99, std::nullopt}},
       {{0, 0, Want::TooOld}, {0, 1, Want::Ok}, {0, 1, Want::Replay}},
       1},
      {"iat ahead within the skew: remembered until iat + cap",
       {{"g", 60, std::nullopt}},
       {{0, 0, Want::Ok}, {159, 0, Want::Replay}, {160, 0, Want::TooOld}},
       1},
      {"iat ahead beyond the skew: refused and not recorded",
       {{"h", 61, std::nullopt}},
       {{0, 0, Want::FromFuture}, {1, 0, Want::Ok}, {2, 0, Want::Replay}},
       1},
      {"a replay inside the window stays a replay once the iat is too old",
       {{"i", -95, std::nullopt}},
       {{0, 0, Want::Ok}, {7, 0, Want::Replay}, {10, 0, Want::TooOld}},
       1},
      {"no iat (0): too old",
       {{"j", -kS, std::nullopt}},
       {{0, 0, Want::TooOld}, {1, 0, Want::TooOld}},
       0},
  };
  for (const auto& sc : scenarios) {
    Store store(100, 10s, 100s);
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
      const RStep& st = sc.steps[i];
      const Inv& inv = sc.invs[st.inv];
      Use use{.jti = inv.jti,
              .now = kS + st.at,
              .issued_at = kS + inv.iat,
              .expires = inv.expires ? std::optional(kS + *inv.expires) : std::nullopt};
      EXPECT_EQ(Name(Outcome(store.Check(use))), Name(st.want)) << sc.name << " / step " << i;
    }
    EXPECT_EQ(store.Len(), sc.final_len) << sc.name;
  }
}

// The store's table written out plainly: a map from jti to the second it may be forgotten
// at, and, when the map is full, a sweep of every entry that may be forgotten (found through
// an index by that second).
class ReferenceStore {
 public:
  ReferenceStore(std::int64_t max, Retention r) : max_(max), r_(r) {}
  Want Check(const Use& use) {
    const std::string jti(use.jti);
    if (auto it = seen_.find(jti); it != seen_.end()) {
      if (use.now < it->second) return Want::Replay;
      seen_.erase(it);
    }
    auto usable = r_.UsableUntil(use);
    if (!usable) return Outcome(Fail(usable.error()));
    if (static_cast<std::int64_t>(seen_.size()) >= max_) {
      while (!by_until_.empty() && by_until_.begin()->first <= use.now) {
        auto [until, key] = *by_until_.begin();
        by_until_.erase(by_until_.begin());
        if (auto it = seen_.find(key); it != seen_.end() && it->second == until) seen_.erase(it);
      }
    }
    if (static_cast<std::int64_t>(seen_.size()) >= max_) return Want::Exhausted;
    const std::int64_t until = std::max(use.now + r_.window, *usable);
    seen_[jti] = until;
    by_until_.emplace(until, jti);
    return Want::Ok;
  }

 private:
  std::unordered_map<std::string, std::int64_t> seen_;
  std::multimap<std::int64_t, std::string> by_until_;
  std::int64_t max_;
  Retention r_;
};

// Drives the store and the plain model through the same checks and compares every outcome;
// small capacities make sweeps, growth and slot re-use frequent. The clock only goes
// forward here: the store also drops what has expired when it grows or re-uses a slot, not
// only when it is full, so after a step back it may have forgotten a jti the model still
// holds (a recorded second ahead of a stepped-back clock is covered above).
TEST(MemoryStore, TableMatchesThePlainModel) {
  struct ClockRun {
    std::string name;
    std::vector<std::int64_t> at;  // seconds after kS, one per check, in the order given
  };
  auto steady = [](int n, int every) {
    std::vector<std::int64_t> v;
    for (int i = 0; i < n; ++i) v.push_back(i * every / 3);
    return v;
  };
  std::vector<ClockRun> runs = {
      {"steady, several checks per second", steady(60, 1)},
      {"steady, one check every 2 s", steady(40, 6)},
      {"jumps forward past the window", {0, 0, 1, 100, 100, 100, 102, 103, 200, 204, 204, 205}},
  };
  std::mt19937 rng(20240601);
  for (int r = 0; r < 4; ++r) {  // wandering clocks: long runs of one second, now and then a jump
    ClockRun run{"wandering clock " + std::to_string(r), {}};
    std::int64_t t = 10;
    for (int i = 0; i < 300; ++i) {
      t += rng() % 4 == 0 ? 1 : 0;
      if (rng() % 40 == 0) t += static_cast<std::int64_t>(rng() % 20);
      run.at.push_back(t);
    }
    runs.push_back(std::move(run));
  }
  const std::vector<std::int64_t> capacities = {1, 2, 3, 5, 8, 2000};
  const std::vector<std::pair<std::int64_t, std::int64_t>> retentions = {{1, 1}, {3, 3}, {3, 9}};
  for (const auto& run : runs) {
    for (std::int64_t cap : capacities) {
      for (auto [w, c] : retentions) {
        Store store(cap, std::chrono::seconds(w), std::chrono::seconds(c));
        ReferenceStore ref(cap, {.window = w, .cap = c});
        std::mt19937 pick(static_cast<unsigned>(cap * 100 + w * 10 + c));
        for (std::size_t i = 0; i < run.at.size(); ++i) {
          // A small pool of jtis, so that replays and expired re-uses happen too; issued a
          // little before or after the clock, some over chains that expire soon.
          const int n = static_cast<int>(pick() % 12);
          const std::string jti = "inv:" + std::to_string(n);
          const std::int64_t now = kS + run.at[i];
          Use use{.jti = jti, .now = now, .issued_at = now - static_cast<int>(pick() % 4)};
          if (n % 3 == 0) use.expires = now + static_cast<int>(pick() % 3);
          const Want want = ref.Check(use);
          ASSERT_EQ(Name(Outcome(store.Check(use))), Name(want))
              << run.name << ", capacity " << cap << ", retention " << w << "/" << c << ", check "
              << i << " of " << jti;
          ASSERT_LE(store.Len(), static_cast<std::size_t>(cap));
        }
      }
    }
  }
}

// A full table far larger than one sweep's stretch: new jtis at the rate the capacity
// allows, replays of recent ones among them, each decided as the plain model decides.
TEST(MemoryStore, FullLargeTableSweepsInStretches) {
  constexpr std::int64_t kCap = 100'000, kPerSecond = 15'000;
  const Retention r{.window = 10, .cap = 10};
  Store store(kCap, 10s, 10s);
  ReferenceStore ref(kCap, r);
  std::mt19937 rng(7);
  int replays = 0, exhausted = 0;
  for (std::int64_t i = 0; i < 20 * kPerSecond; ++i) {
    const std::int64_t now = kS + i / kPerSecond;
    // One check in ten replays a jti from the last few seconds.
    const std::int64_t n = rng() % 10 == 0 ? i - 1 - static_cast<std::int64_t>(rng() % 60000) : i;
    const std::string jti = "inv:" + std::to_string(std::max<std::int64_t>(n, 0));
    const Use use{.jti = jti, .now = now, .issued_at = now};
    const Want want = ref.Check(use);
    ASSERT_EQ(Name(Outcome(store.Check(use))), Name(want)) << "check " << i << " of " << jti;
    replays += want == Want::Replay;
    exhausted += want == Want::Exhausted;
  }
  EXPECT_GT(replays, 10000);
  EXPECT_GT(exhausted, 1000);  // the model's capacity is reached, then entries expire
}

// Whatever the claims and the order of uses, an invocation whose every use the chain
// verifier let through (a forward clock, never past the chain's expiry) is accepted at most
// once, and each refusal has its reason: so a new invocation within the limits is accepted
// whenever there is room.
TEST(MemoryStore, NoInvocationIsAcceptedTwice) {
  struct Inv {
    std::string jti;
    std::int64_t iat;
    std::optional<std::int64_t> expires;
  };
  for (std::int64_t capacity : {8, 100000}) {
    for (auto [w, c] : std::vector<std::pair<int, int>>{{1, 1}, {5, 5}, {5, 20}, {20, 50}}) {
      std::mt19937 rng(static_cast<unsigned>(capacity + w * 1000 + c));
      std::vector<Inv> invs;
      for (int i = 0; i < 40; ++i) {
        Inv inv{"inv:" + std::to_string(i), kS + static_cast<int>(rng() % 200) - 60, {}};
        if (rng() % 2 == 0) inv.expires = kS + static_cast<int>(rng() % 400);
        invs.push_back(inv);
      }
      Store store(capacity, std::chrono::seconds(w), std::chrono::seconds(c));
      std::set<std::size_t> accepted;
      std::int64_t now = kS;
      int checks = 0;
      for (int step = 0; step < 4000; ++step) {
        now += static_cast<int>(rng() % 3) / 2;  // mostly the same second, now and then the next
        const std::size_t k = rng() % invs.size();
        const Inv& inv = invs[k];
        if (inv.expires && now > *inv.expires) continue;  // the chain no longer verifies
        const Want got = Outcome(store.Check(
            {.jti = inv.jti, .now = now, .issued_at = inv.iat, .expires = inv.expires}));
        ++checks;
        const std::string where = "capacity " + std::to_string(capacity) + ", retention " +
                                  std::to_string(w) + "/" + std::to_string(c) + ", " + inv.jti +
                                  " at +" + std::to_string(now - kS);
        switch (got) {
          case Want::Ok:
            ASSERT_TRUE(accepted.insert(k).second) << "accepted twice: " << where;
            break;
          case Want::Replay:
            ASSERT_TRUE(accepted.contains(k)) << where;
            break;
          case Want::TooOld:
            ASSERT_GE(now - inv.iat, c) << where;
            break;
          case Want::FromFuture:
            ASSERT_GT(inv.iat - now, kIssuedAtSkewSecs) << where;
            break;
          case Want::Exhausted:
            ASSERT_LT(capacity, 100) << where;
            break;
        }
      }
      EXPECT_GT(checks, 1000);
    }
  }
}

// Many entries through growth, sweeps and slot re-use: every recorded jti stays findable,
// every forgotten one is gone, long jtis included.
TEST(MemoryStore, ManyEntriesSurviveGrowthAndSweeps) {
  Store store(5000, 10s);
  auto jti = [](int i) {
    std::string s = "inv:" + std::to_string(i);
    if (i % 3 == 0) s += std::string(600, 'x');
    return s;
  };
  auto at = [](int i) { return kS + i / 250; };  // 250 a second, over 20 seconds
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(Name(Outcome(store.Check(Fresh(jti(i), at(i))))), Name(Want::Ok)) << i;
  }
  // Full. At kS+20 everything recorded in seconds 0 to 10 (i < 2750) may be forgotten.
  ASSERT_EQ(Name(Outcome(store.Check(Fresh("inv:new", kS + 20)))), Name(Want::Ok));
  for (int i = 2750; i < 5000; ++i) {
    ASSERT_EQ(Name(Outcome(store.Check(Fresh(jti(i), kS + 20)))), Name(Want::Replay)) << i;
  }
  for (int i = 0; i < 2700; ++i) {
    ASSERT_EQ(Name(Outcome(store.Check(Fresh(jti(i), kS + 20)))), Name(Want::Ok)) << i;
  }
  // 2250 kept, 2701 new: room for 49 more and no entry to forget.
  for (int i = 0; i < 49; ++i) {
    ASSERT_EQ(Name(Outcome(store.Check(Fresh("inv:more" + std::to_string(i), kS + 20)))),
              Name(Want::Ok));
  }
  EXPECT_EQ(Name(Outcome(store.Check(Fresh("inv:one-more", kS + 20)))), Name(Want::Exhausted));
  EXPECT_EQ(store.Len(), 5000u);
}

// Long jtis take one entry like any other: replays of them are still refused and texts that
// differ in one byte still differ.
TEST(MemoryStore, LongJtisTakeOneEntry) {
  Store store(100, 3600s);
  const std::string big(600000, 'j');
  std::string other = big;
  other.back() = 'k';
  EXPECT_EQ(Name(Outcome(store.Check(Fresh(big, kS)))), Name(Want::Ok));
  EXPECT_EQ(Name(Outcome(store.Check(Fresh(big, kS)))), Name(Want::Replay));
  EXPECT_EQ(Name(Outcome(store.Check(Fresh(other, kS)))), Name(Want::Ok));
  EXPECT_EQ(Name(Outcome(store.Check(Fresh(big, kS + 3600)))), Name(Want::Ok));
  EXPECT_EQ(store.Len(), 2u);
}

TEST(MemoryStore, ConcurrentChecksAcceptEachJtiOnce) {
  Store store(100'000, 3600s);
  constexpr int kThreads = 8, kJtis = 2000;
  std::atomic<int> accepted{0}, replays{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kJtis; ++i) {
        auto st = store.Check(Fresh("inv:" + std::to_string(i), kS));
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
  EXPECT_EQ(store.Len(), static_cast<std::size_t>(kJtis));
}

long ProcStatusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The record at its default size (what 1,000 requests a second let through in an hour and
// a minute, plus the burst), filled to the last entry: it takes the bytes BytesAtCapacity
// states, and while its table grows for the last time at most half as much again.
TEST(MemoryStoreBounds, FullDefaultRecordTakesItsStatedBytes) {
  const std::int64_t capacity = *UnfillableCapacity(1000, 2000, 3660, std::int64_t{1} << 31);
  ASSERT_EQ(capacity, 3'662'000);
  const std::size_t bytes = Store::BytesAtCapacity(capacity);
  EXPECT_EQ(bytes, 4'577'500u * 16);  // 20 bytes an entry
  const long rss0 = ProcStatusKb("VmRSS");
  long peak = rss0;
  {
    Store store(capacity, 3600s);
    std::string jti = "inv:00000000000000000000000000000000";
    for (std::int64_t i = 0; i < capacity; ++i) {
      for (std::int64_t v = i, p = static_cast<std::int64_t>(jti.size()) - 1; v > 0; v /= 10, --p) {
        jti[static_cast<std::size_t>(p)] = static_cast<char>('0' + v % 10);
      }
      ASSERT_TRUE(store.Check(Fresh(jti, kS + i / 2000)).has_value()) << i;
      if ((i & 0xffff) == 0) peak = std::max(peak, ProcStatusKb("VmRSS"));
    }
    EXPECT_EQ(store.Len(), static_cast<std::size_t>(capacity));
    EXPECT_EQ(Name(Outcome(store.Check(Fresh("inv:over", kS + capacity / 2000)))),
              Name(Want::Exhausted));
    const long rss1 = ProcStatusKb("VmRSS");
    std::cout << "[ measured ] " << capacity << " entries: RSS " << rss0 << " -> " << rss1
              << " kB (+" << (rss1 - rss0) / 1024 << " MiB, stated " << bytes / (1 << 20)
              << " MiB); highest seen while filling +" << (peak - rss0) / 1024 << " MiB\n";
    EXPECT_LT(rss1 - rss0, static_cast<long>(bytes / 1024) + 4 * 1024);
    // The last growth holds the half-size table and the full one at once.
    EXPECT_LT(ProcStatusKb("VmHWM") - rss0, static_cast<long>(bytes * 3 / 2 / 1024) + 8 * 1024);
  }
}

}  // namespace
}  // namespace vek::nonce
