// How long the replay record keeps a jti and which invocations it refuses by their iat, and
// the capacity that the global rate limit cannot fill: the arithmetic, then an attacker at
// the global bucket's full rate against a record of that size.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "middleware/rate_limiter.h"
#include "nonce/memory_store.h"
#include "nonce/nonce.h"

namespace vek::nonce {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kN = 1'700'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(Retention, UsableUntilByIatAndExpiry) {
  const Retention r{.window = 10, .cap = 100};
  enum class Refusal { None, TooOld, FromFuture };
  struct Case {
    std::string name;
    std::int64_t iat;
    std::optional<std::int64_t> expires;
    std::int64_t want_until;  // when not refused
    Refusal refusal = Refusal::None;
  };
  const std::vector<Case> cases = {
      {"fresh, no expiry: until iat + cap", kN, std::nullopt, kN + 100},
      {"fresh, chain expires inside the cap: past its last second", kN, kN + 30, kN + 31},
      {"fresh, chain expires after the cap: the cap", kN, kN + 500, kN + 100},
      {"the chain's last second is now", kN, kN, kN + 1},
      {"issued cap - 1 seconds ago: one more second", kN - 99, std::nullopt, kN + 1},
      {"issued cap seconds ago: too old", kN - 100, std::nullopt, 0, Refusal::TooOld},
      {"issued long ago over a chain that still verifies: too old", kN - 5000, kN + 10000, 0,
       Refusal::TooOld},
      {"iat ahead by the whole skew: until iat + cap", kN + 60, std::nullopt, kN + 160},
      {"iat ahead by more than the skew", kN + 61, std::nullopt, 0, Refusal::FromFuture},
      {"no iat: too old", 0, std::nullopt, 0, Refusal::TooOld},
      {"the lowest iat: too old, no overflow", kMin, std::nullopt, 0, Refusal::TooOld},
      {"the highest iat: from the future, no overflow", kMax, std::nullopt, 0, Refusal::FromFuture},
      {"the highest expiry: the cap", kN, kMax, kN + 100},
  };
  for (const Case& c : cases) {
    auto got = r.UsableUntil({.jti = "inv:x", .now = kN, .issued_at = c.iat, .expires = c.expires});
    switch (c.refusal) {
      case Refusal::None:
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
        EXPECT_EQ(*got, c.want_until) << c.name;
        break;
      case Refusal::TooOld:
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_TRUE(got.error().Is(ErrInvocationTooOld)) << c.name << ": " << got.error().Text();
        break;
      case Refusal::FromFuture:
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_TRUE(got.error().Is(ErrInvocationFromFuture))
            << c.name << ": " << got.error().Text();
        break;
    }
  }
  EXPECT_EQ(r.Longest(), 160);
}

TEST(Retention, RefusalTextsCarryTheFigures) {
  const Retention r{.window = 3600, .cap = 3600};
  auto old = r.UsableUntil({.jti = "inv:x", .now = kN, .issued_at = kN - 3700});
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().Text(),
            "iat 1699996300 is 3700 seconds old, an invocation is accepted for 3600 seconds after "
            "its iat: invocation too old: the replay record cannot tell whether it was used "
            "before");
  auto ahead = r.UsableUntil({.jti = "inv:x", .now = kN, .issued_at = kN + 100});
  ASSERT_FALSE(ahead.has_value());
  EXPECT_EQ(ahead.error().Text(),
            "iat 1700000100 is 100 seconds ahead of this server's clock, at most 60 allowed: "
            "invocation issued in the future: its iat is ahead of this server's clock");
}

TEST(Retention, UnfillableCapacity) {
  constexpr std::int64_t kLimit = std::int64_t{1} << 31;
  struct Case {
    std::string name;
    double rate;
    std::int64_t burst, longest;
    std::optional<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {"the defaults: 1000/s for an hour and a minute, plus the burst", 1000, 2000, 3660,
       3'662'000},
      {"a fraction is rounded up", 0.5, 1, 3661, 1832},
      {"a short window", 20, 40, 62, 1280},
      {"zero", 0, 1, 3660, std::nullopt},
      {"negative", -1, 1, 3660, std::nullopt},
      {"infinite", std::numeric_limits<double>::infinity(), 1, 3660, std::nullopt},
      {"not a number", std::nan(""), 1, 3660, std::nullopt},
      {"beyond the limit", 1e9, 2'000'000'000, 3660, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnfillableCapacity(c.rate, c.burst, c.longest, kLimit), c.want) << c.name;
  }
}

// An attacker who gets every token of the global bucket and spends each on a new valid
// invocation, issued as far ahead as the skew allows so that each is kept as long as any
// can be. Returns the first second (from the start) at which the record refused a new jti
// as full, or nullopt when it never did. The bucket is the rate limiter's own, on a clock
// the test moves.
std::optional<std::int64_t> Attack(double rate, std::int64_t window, std::int64_t cap,
                                   std::int64_t capacity, std::int64_t seconds) {
  using SC = middleware::SteadyClock;
  const SC::time_point t0{};
  middleware::TokenBucket global(rate, middleware::BucketCapacity(rate, 2), t0);
  Store store(capacity, std::chrono::seconds(window), std::chrono::seconds(cap));
  std::uint64_t serial = 0;
  // Ten tries a token: the attacker never leaves one unspent for long.
  const auto step =
      std::chrono::duration_cast<SC::duration>(std::chrono::duration<double>(1.0 / (rate * 10)));
  for (SC::time_point t = t0; t - t0 < std::chrono::seconds(seconds); t += step) {
    while (global.Allow(t)) {
      const std::int64_t now =
          kN + std::chrono::duration_cast<std::chrono::seconds>(t - t0).count();
      const std::string jti = "inv:" + std::to_string(serial++);
      auto st = store.Check({.jti = jti, .now = now, .issued_at = now + kIssuedAtSkewSecs});
      if (!st) {
        EXPECT_TRUE(st.error().Is(ErrStoreExhausted)) << st.error().Text();
        return now - kN;
      }
    }
  }
  return std::nullopt;
}

// Scaled down (tens of requests a second, windows of seconds), run for three times the
// longest retention so that entries expire and their room is used again: the capacity the
// arithmetic gives is never filled, and one a hundredth smaller is.
TEST(Retention, TheGlobalRateCannotFillTheDerivedCapacity) {
  struct Case {
    double rate;
    std::int64_t window, cap;
  };
  for (const Case& c : {Case{10, 5, 5}, Case{25, 2, 30}, Case{7.5, 60, 60}}) {
    const Retention r{.window = c.window, .cap = c.cap};
    const auto burst = middleware::BucketCapacity(c.rate, 2);
    const auto capacity = UnfillableCapacity(c.rate, burst, r.Longest(), 1 << 30);
    ASSERT_TRUE(capacity.has_value());
    const std::string what = "rate " + std::to_string(c.rate) + ", retention " +
                             std::to_string(c.window) + "/" + std::to_string(c.cap) +
                             ", capacity " + std::to_string(*capacity);
    EXPECT_EQ(Attack(c.rate, c.window, c.cap, *capacity, 3 * r.Longest()), std::nullopt) << what;
    const auto full = Attack(c.rate, c.window, c.cap, *capacity * 99 / 100, 3 * r.Longest());
    EXPECT_TRUE(full.has_value()) << what << ": a hundredth less was never filled";
  }
}

// The figure the old default gave: 100,000 entries against 1,000 requests a second kept for
// an hour fill in under two minutes, and the record then refuses every new invocation.
TEST(Retention, TheOldDefaultCapacityFillsInMinutes) {
  const auto full = Attack(1000, 3600, 3600, 100000, 200);
  ASSERT_TRUE(full.has_value());
  EXPECT_LE(*full, 100);
}

}  // namespace
}  // namespace vek::nonce
