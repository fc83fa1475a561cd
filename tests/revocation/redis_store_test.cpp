// The revocation set shared through Redis, against a real redis-server: revocations that
// reach every store, the load at start, failing closed until it, a lost connection (cut,
// silent, or Redis stopped) followed by a reload that brings in what was missed, and
// revocations that must reach a replica.
#include "revocation/redis_store.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "base/text.h"
#include "nonce/redis_fixture.h"
#include "support/scrape.h"

namespace vek::revocation {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vek::testing::RedisServer;
using vek::testing::TcpRelay;

constexpr std::uint64_t kMaxIndex = std::numeric_limits<std::uint64_t>::max();

// A time-out long enough for a Redis, or a replica, starved of the CPU on a busy machine.
std::shared_ptr<RedisRevocationStore> Open(const std::string& url, int min_replicas = 0) {
  auto s = OpenRedisRevocationStore({.URL = url, .MinReplicas = min_replicas, .Timeout = 3s});
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s ? *s : nullptr;
}

// Polls until `index` counts as revoked in `store`; how long that took, or nullopt after
// `limit` (long enough that only a fault, not a busy machine, runs it out).
std::optional<Clock::duration> SeenWithin(const RedisRevocationStore& store, std::uint64_t index,
                                          Clock::duration limit = 30s) {
  auto start = Clock::now();
  while (Clock::now() - start < limit) {
    if (store.IsRevoked(index)) return Clock::now() - start;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

TEST(OpenRedisRevocationStore, ChecksItsSettings) {
  struct Case {
    RedisRevocationConfig cfg;
    std::string want;
  };
  const Case cases[] = {
      {{}, "revocation: a redis URL or sentinels are required"},
      {{.URL = "http://h"}, "revocation: parse redis URL: unsupported scheme \"http\""},
      {{.URL = "redis://h", .MinReplicas = -1}, "revocation: MinReplicas must be >= 0"},
      {{.Sentinels = "127.0.0.1:1"}, "revocation: a sentinel master name is required"},
      {{.Sentinels = "127.0.0.1:1,", .SentinelMaster = "m"},
       "revocation: parse redis sentinels: empty address in list"},
  };
  for (const auto& c : cases) {
    auto s = OpenRedisRevocationStore(c.cfg);
    ASSERT_FALSE(s.has_value()) << c.want;
    EXPECT_EQ(s.error().Text(), c.want);
  }
}

TEST(RedisRevocation, ReachesEveryStoreAndIsLoadedAtStart) {
  auto redis = RedisServer::Start();
  ASSERT_TRUE(redis) << redis.error().Text();
  const std::string url = (*redis)->URL() + "/3";
  // Written by hand beforehand, a malformed member among them.
  ASSERT_TRUE((*redis)->Command({"SADD", "vek:revoked", "11", "x", "-1", "12"}, "", 3));
  auto a = Open(url), b = Open(url);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WaitLoaded(30s) && b->WaitLoaded(30s));
  EXPECT_EQ(a->Channel(), "vek:revoked:3");
  EXPECT_TRUE(b->IsRevoked(11) && b->IsRevoked(12));
  EXPECT_FALSE(b->IsRevoked(0));
  EXPECT_EQ(b->Size(), 2u);

  for (std::uint64_t idx : {std::uint64_t{7}, std::uint64_t{0}, kMaxIndex}) {
    ASSERT_TRUE(a->Revoke(idx)) << idx;
    EXPECT_TRUE(a->IsRevoked(idx)) << idx;  // at once on the store that revoked it
    EXPECT_TRUE(SeenWithin(*b, idx)) << idx << " did not reach the other store";
  }
  EXPECT_EQ(
      (*redis)->Command({"SISMEMBER", "vek:revoked", "18446744073709551615"}, "", 3).value_or("?"),
      "1");
  ASSERT_TRUE(b->Revoke(7));  // again: no error, nothing changes
  EXPECT_EQ(b->Size(), 5u);
  // Each copy is counted by the gauge, and each has just heard from Redis.
  EXPECT_EQ(testsupport::Scrape("vek_revocation_revoked_indices"), 10);
  auto age = testsupport::Scrape("vek_revocation_shared_set_sync_age_seconds");
  ASSERT_TRUE(age);
  EXPECT_GE(*age, 0);
  EXPECT_LT(*age, 60);

  // A store opened now loads the whole set.
  auto c = Open(url);
  ASSERT_TRUE(c && c->WaitLoaded(30s));
  for (std::uint64_t idx : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{11}, kMaxIndex}) {
    EXPECT_TRUE(c->IsRevoked(idx)) << idx;
  }
  EXPECT_FALSE(c->IsRevoked(8));
}

TEST(RedisRevocation, FailsClosedUntilLoadedAndRevokeFailsWithoutRedis) {
  auto redis = RedisServer::Start();
  ASSERT_TRUE(redis) << redis.error().Text();
  ASSERT_TRUE((*redis)->Stop());
  auto s = Open((*redis)->URL());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->WaitLoaded(300ms));
  // Nothing loaded yet: every index counts as revoked, and a lookup that can tell the two
  // apart says the set is not loaded.
  EXPECT_TRUE(s->IsRevoked(1));
  EXPECT_TRUE(s->IsRevoked(kMaxIndex));
  for (std::uint64_t idx : {std::uint64_t{1}, kMaxIndex}) {
    auto looked_up = s->Lookup(idx);
    ASSERT_FALSE(looked_up);
    EXPECT_TRUE(looked_up.error().Is(ErrSharedSetNotLoaded));
    EXPECT_EQ(looked_up.error().Text(), "revocation: shared revocation set not loaded yet");
  }
  auto st = s->Revoke(5);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "revocation: redis SADD: dial tcp " + (*redis)->Addr() + ": Connection refused");

  ASSERT_TRUE((*redis)->Restart());
  ASSERT_TRUE(s->WaitLoaded(30s));
  EXPECT_FALSE(s->IsRevoked(1));
  EXPECT_FALSE(s->IsRevoked(5));  // the failed revocation did not take
  ASSERT_TRUE(s->Revoke(5));
  EXPECT_TRUE(s->IsRevoked(5));
  auto five = s->Lookup(5), one = s->Lookup(1);
  ASSERT_TRUE(five && one);
  EXPECT_TRUE(*five);
  EXPECT_FALSE(*one);

  // Redis gone after the load: lookups go on from the copy, revocations fail.
  ASSERT_TRUE((*redis)->Stop());
  EXPECT_FALSE(s->Revoke(6));
  EXPECT_TRUE(s->IsRevoked(5));
  EXPECT_FALSE(s->IsRevoked(6));
  EXPECT_TRUE(s->Loaded());

  ASSERT_TRUE(s->Close());
  ASSERT_TRUE(s->Close());
  EXPECT_EQ(s->Revoke(6).error().Text(), "revocation: redis SADD: redis: client is closed");
  EXPECT_TRUE(s->IsRevoked(5));
}

// A store whose link to Redis is cut, or goes silent, misses what is published meanwhile;
// once the link is back it must have it.
TEST(RedisRevocation, WhatWasPublishedWhileAwayIsLoadedAfterReconnecting) {
  auto redis = RedisServer::Start();
  ASSERT_TRUE(redis) << redis.error().Text();
  auto link = TcpRelay::Start((*redis)->Port());
  ASSERT_TRUE(link) << link.error().Text();
  auto a = Open((*redis)->URL());
  auto b = Open((*link)->URL());
  ASSERT_TRUE(a && b && a->WaitLoaded(30s) && b->WaitLoaded(30s));

  // A cut is seen at once. A link that silently stops carrying anything is seen when
  // Redis does not answer a PING, after up to two quiet seconds. Either way the store
  // dials again, which the relay sees, and the link comes back only after that.
  struct Fault {
    const char* name;
    void (TcpRelay::*apply)();
  };
  const Fault faults[] = {{"cut", &TcpRelay::Cut}, {"silence", &TcpRelay::BlackHole}};
  std::uint64_t idx = 100;
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    const std::uint64_t dialled = (*link)->Accepted();
    ((**link).*f.apply)();
    ++idx;
    ASSERT_TRUE(a->Revoke(idx));
    const auto until = Clock::now() + 30s;
    while ((*link)->Accepted() == dialled && Clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT((*link)->Accepted(), dialled) << "the store never noticed the link was down";
    EXPECT_FALSE(b->IsRevoked(idx)) << "the link was not down";
    EXPECT_TRUE(b->IsRevoked(idx - 1) || idx == 101);  // lookups go on from the copy
    (*link)->Restore();
    auto seen = SeenWithin(*b, idx);
    ASSERT_TRUE(seen) << "not applied after the link came back";
    std::cout << "[ measured ] " << f.name << ": applied "
              << std::chrono::duration_cast<std::chrono::milliseconds>(*seen).count()
              << " ms after the link came back\n";
  }
  // And the store is subscribed again: a new revocation arrives as it is made.
  ASSERT_TRUE(a->Revoke(999));
  EXPECT_TRUE(SeenWithin(*b, 999));
}

// One replica, so that the one promoted is the one that acknowledged.
TEST(RedisRevocation, FollowsTheSentinelsWhenThePrimaryDiesAndLosesNothing) {
  auto cluster = vek::testing::SentinelCluster::Start({.replicas = 1, .sentinels = 1, .quorum = 1});
  ASSERT_TRUE(cluster) << cluster.error().Text();
  auto& c = **cluster;
  const int old_primary = c.Server(0).Port();
  // A time-out long enough for a Redis, or a replica, starved of the CPU on a busy machine.
  RedisRevocationConfig cfg{
      .Sentinels = c.SentinelList(), .SentinelMaster = c.Master(), .Timeout = 3s};
  auto a = OpenRedisRevocationStore(cfg);
  cfg.MinReplicas = 1;
  auto b = OpenRedisRevocationStore(cfg);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->WaitLoaded(30s) && (*b)->WaitLoaded(30s));
  auto first = (*b)->Revoke(1);  // held by the replica when this returns
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(SeenWithin(**a, 1));

  ASSERT_TRUE(c.Server(0).Kill());
  auto until = Clock::now() + 30s;
  while (c.PrimaryPort().value_or(old_primary) == old_primary) {
    ASSERT_LT(Clock::now(), until) << "no failover within 30 s";
    std::this_thread::sleep_for(50ms);
  }
  Status st = Fail("not tried");
  while (Clock::now() < until && !(st = (*a)->Revoke(2))) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(SeenWithin(**b, 2)) << "the other store did not follow the new primary";
  // The new primary has no replica left: B's revocations cannot be acknowledged.
  auto refused = (*b)->Revoke(3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "revocation: redis WAIT: 0 of 1 replicas acknowledged the revocation in time");

  auto fresh = c.ServerOnPort(*c.PrimaryPort());
  ASSERT_NE(fresh, nullptr);
  for (const char* idx : {"1", "2"}) {
    EXPECT_EQ(fresh->Command({"SISMEMBER", "vek:revoked", idx}).value_or("?"), "1") << idx;
  }
  // A store that starts now loads them from the new primary.
  auto late = OpenRedisRevocationStore(cfg);
  ASSERT_TRUE(late && (*late)->WaitLoaded(30s));
  EXPECT_TRUE((*late)->IsRevoked(1) && (*late)->IsRevoked(2));
}

TEST(RedisRevocation, RevocationCountsOnlyOnceTheReplicasHoldIt) {
  auto primary = RedisServer::Start({.extra_args = {"--repl-diskless-sync-delay", "0"}});
  ASSERT_TRUE(primary) << primary.error().Text();
  auto replica = RedisServer::Start(
      {.extra_args = {"--replicaof", "127.0.0.1", text::Cat((*primary)->Port())}});
  ASSERT_TRUE(replica) << replica.error().Text();
  ASSERT_TRUE((*primary)->WaitForReplicas(1, 30s));
  auto s = Open((*primary)->URL(), 1);
  ASSERT_TRUE(s && s->WaitLoaded(30s));
  auto first = s->Revoke(1);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ((*replica)->Command({"SISMEMBER", "vek:revoked", "1"}).value_or("?"), "1");

  ASSERT_TRUE((*replica)->Pause());
  auto st = s->Revoke(2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "revocation: redis WAIT: 0 of 1 replicas acknowledged the revocation in time");
  ASSERT_TRUE((*replica)->Resume());
  auto again = s->Revoke(2);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*replica)->Command({"SISMEMBER", "vek:revoked", "2"}).value_or("?"), "1");
  EXPECT_TRUE(s->IsRevoked(2));
}

}  // namespace
}  // namespace vek::revocation
