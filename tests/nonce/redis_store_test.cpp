// The Redis nonce store against a real redis-server: settings, set-if-absent with expiry,
// key layout, concurrency, authentication, behaviour when the server stops, hangs or comes
// back, the primary found through sentinels, and writes that must reach the replicas.
#include "nonce/redis_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"
#include "nonce/redis_fixture.h"

namespace vek::nonce {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RedisServer;

// Polls `pred` until it holds or `limit` has passed; the state it waits on changes on the
// store's own thread.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 30s) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::int64_t UnixNow() {
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whole seconds from `start` until now, rounded up: how far a key's TTL may have run down.
long long SecondsSince(Clock::time_point start) {
  return std::chrono::ceil<std::chrono::seconds>(Clock::now() - start).count();
}

// A check time-out for stores whose checks must succeed: a busy machine may hold a check
// back far longer than the 250 ms the store allows by default.
constexpr auto kPatientCheck = 10s;

// A fresh invocation, issued now over a chain that never expires.
Use Now(std::string_view jti) {
  const std::int64_t now = UnixNow();
  return {.jti = jti, .now = now, .issued_at = now};
}

TEST(NewRedisStore, ValidatesConfigBeforeConnecting) {
  struct Case {
    RedisConfig cfg;
    std::string want;
  };
  const Case cases[] = {
      {{.URL = "", .TTL = 1s}, "nonce: RedisConfig.URL is required"},
      {{.URL = "", .TTL = 0s}, "nonce: RedisConfig.URL is required"},
      {{.URL = "redis://127.0.0.1:1", .TTL = 0s}, "nonce: RedisConfig.TTL must be > 0"},
      {{.URL = "redis://127.0.0.1:1", .TTL = -1s}, "nonce: RedisConfig.TTL must be > 0"},
      {{.URL = "rediss://:pw@127.0.0.1:1", .TTL = 1s},
       "nonce: parse redis URL: TLS (rediss://) is not supported by this build, use redis://"},
      {{.URL = "redis://127.0.0.1:1", .TTL = 1s, .MinReplicas = -1},
       "nonce: RedisConfig.MinReplicas must be >= 0"},
      {{.TTL = 1s, .Sentinels = "127.0.0.1:1"},
       "nonce: RedisConfig.SentinelMaster is required with Sentinels"},
      {{.TTL = 1s, .Sentinels = "127.0.0.1", .SentinelMaster = "m"},
       "nonce: parse redis sentinels: invalid address \"127.0.0.1\": missing port"},
      {{.URL = "redis://:pw@/x", .TTL = 1s, .Sentinels = "127.0.0.1:1", .SentinelMaster = "m"},
       "nonce: parse redis URL: invalid database number \"x\""},
  };
  for (const auto& c : cases) {
    auto s = NewRedisStore(Context::Background(), c.cfg);
    ASSERT_FALSE(s.has_value()) << c.want;
    EXPECT_EQ(s.error().Text(), c.want);
  }
}

TEST(NewRedisStore, UnreachableServerFailsThePing) {
  // A port that was free a moment ago: nothing listens there.
  auto srv = RedisServer::Start();
  ASSERT_TRUE(srv.has_value()) << srv.error().Text();
  std::string url = (*srv)->URL();
  std::string addr = (*srv)->Addr();
  srv->reset();

  auto s = NewRedisStore(Context::Background(), {.URL = url, .TTL = 1h});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "nonce: redis ping: dial tcp " + addr + ": Connection refused");
}

TEST(NewRedisStore, NoReachableSentinelFailsThePing) {
  std::vector<std::string> dead;
  for (int i = 0; i < 2; ++i) {
    auto srv = RedisServer::Start();
    ASSERT_TRUE(srv.has_value()) << srv.error().Text();
    dead.push_back((*srv)->Addr());
  }
  auto start = Clock::now();
  auto s = NewRedisStore(
      Context::Background(),
      {.TTL = 1h, .Sentinels = dead[0] + "," + dead[1], .SentinelMaster = "vekprimary"});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(),
            "nonce: redis ping: redis: no sentinel named the primary \"vekprimary\": dial tcp " +
                dead[0] + ": Connection refused; dial tcp " + dead[1] + ": Connection refused");
  EXPECT_LT(Clock::now() - start, 20s);  // not tried on and on
}

// One server for the tests that do not disturb it.
class RedisStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto srv = RedisServer::Start();
    ASSERT_TRUE(srv.has_value()) << srv.error().Text();
    server_ = srv->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->Command({"FLUSHALL"}).has_value());
  }

  std::unique_ptr<RedisStore> Open(RedisConfig cfg) {
    if (cfg.URL.empty()) cfg.URL = server_->URL();
    if (cfg.CheckTimeout == std::chrono::nanoseconds::zero()) cfg.CheckTimeout = kPatientCheck;
    auto s = NewRedisStore(Context::Background(), cfg);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  static RedisServer* server_;
};
RedisServer* RedisStoreTest::server_ = nullptr;

TEST_F(RedisStoreTest, FirstUseAcceptedThenReplayUnderDefaultPrefix) {
  auto defaults = NewRedisStore(Context::Background(), {.URL = server_->URL(), .TTL = 3600s});
  ASSERT_TRUE(defaults.has_value()) << defaults.error().Text();
  EXPECT_EQ((*defaults)->Prefix(), "vek:nonce:");
  EXPECT_EQ((*defaults)->CheckTimeout(), 250ms);

  auto store = Open({.TTL = 3600s});
  ASSERT_TRUE(store);
  const auto start = Clock::now();
  ASSERT_TRUE(store->Check(Now("inv:one")).has_value());
  auto again = store->Check(Now("inv:one"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrReplayDetected));

  EXPECT_EQ(server_->Command({"GET", "vek:nonce:inv:one"}).value_or("?"), "1");
  EXPECT_EQ(server_->Command({"DBSIZE"}).value_or("?"), "1");
  // Whole seconds travel as EX: the key's expiry is the window.
  auto ttl = std::stoll(server_->Command({"TTL", "vek:nonce:inv:one"}).value_or("-9"));
  EXPECT_GE(ttl, 3600 - SecondsSince(start));
  EXPECT_LE(ttl, 3600);
}

TEST_F(RedisStoreTest, JtiIsAppendedToThePrefixUnchanged) {
  auto store = Open({.KeyPrefix = "app:", .TTL = 60s});
  ASSERT_TRUE(store);
  const std::string odd = "inv: with spaces\r\n\"quotes\" and \xff bytes";
  ASSERT_TRUE(store->Check(Now(odd)).has_value());
  EXPECT_EQ(server_->Command({"EXISTS", "app:" + odd}).value_or("?"), "1");
  EXPECT_FALSE(store->Check(Now(odd)).has_value());
}

TEST_F(RedisStoreTest, EmptyJtiIsRefusedWithoutRecording) {
  auto store = Open({.TTL = 60s});
  ASSERT_TRUE(store);
  auto st = store->Check(Now(""));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "nonce: empty jti");
  EXPECT_FALSE(st.error().Is(ErrReplayDetected));
  EXPECT_EQ(server_->Command({"DBSIZE"}).value_or("?"), "0");
}

// A window under one second still keeps a fresh jti until its iat's second has passed (the
// cap is then one second); a chain whose last second has gone by (which the verifier would
// refuse) is kept for the window alone, in milliseconds, and the key then expires.
TEST_F(RedisStoreTest, SubSecondWindow) {
  auto store = Open({.TTL = 300ms});
  ASSERT_TRUE(store);
  const auto start = Clock::now();
  ASSERT_TRUE(store->Check(Now("inv:fresh")).has_value());
  auto fresh = std::stoll(server_->Command({"PTTL", "vek:nonce:inv:fresh"}).value_or("-9"));
  const auto took = std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_LE(fresh, 1000);
  EXPECT_GE(fresh, 1000 - took);  // a second, not the 300 ms of the window

  Use spent = Now("inv:short");
  spent.expires = spent.now - 1;
  ASSERT_TRUE(store->Check(spent).has_value());
  auto pttl = std::stoll(server_->Command({"PTTL", "vek:nonce:inv:short"}).value_or("-9"));
  EXPECT_GT(pttl, 0);
  EXPECT_LE(pttl, 300);
  EXPECT_TRUE(store->Check(spent).error().Is(ErrReplayDetected));
  // Wait on the expiry itself.
  const auto until = Clock::now() + 30s;
  while (server_->Command({"EXISTS", "vek:nonce:inv:short"}).value_or("?") != "0" &&
         Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  spent.now = spent.issued_at = UnixNow();
  spent.expires = spent.now - 1;
  auto again = store->Check(spent);
  EXPECT_TRUE(again.has_value()) << again.error().Text();
}

TEST_F(RedisStoreTest, ReplayDoesNotExtendTheExpiry) {
  auto store = Open({.TTL = 60s});
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Check(Now("inv:x")).has_value());
  auto before = std::stoll(server_->Command({"PTTL", "vek:nonce:inv:x"}).value_or("-9"));
  EXPECT_FALSE(store->Check(Now("inv:x")).has_value());
  auto after = std::stoll(server_->Command({"PTTL", "vek:nonce:inv:x"}).value_or("-9"));
  EXPECT_GT(after, 0);
  EXPECT_LE(after, before);
}

// Each key expires when its jti can no longer be used: the window at least, then the
// chain's expiry or the iat plus the cap, whichever comes first.
TEST_F(RedisStoreTest, EachKeyExpiresWithItsRetention) {
  auto store = Open({.TTL = 10s, .MaxTTL = 100s});
  ASSERT_TRUE(store);
  struct Case {
    std::string jti;
    std::int64_t iat;                     // from now
    std::optional<std::int64_t> expires;  // from now
    long long want_ttl;
  };
  const Case cases[] = {
      {"inv:no-expiry", 0, std::nullopt, 100},
      {"inv:chain-expires-inside-the-cap", 0, 30, 31},
      {"inv:chain-expires-inside-the-window", 0, 3, 10},
      {"inv:chain-outlives-the-cap", 0, 100000, 100},
      {"inv:issued-40-s-ago", -40, std::nullopt, 60},
      {"inv:issued-60-s-ahead", 60, std::nullopt, 160},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    const std::int64_t now = UnixNow();
    Use use{.jti = c.jti, .now = now, .issued_at = now + c.iat};
    if (c.expires) use.expires = now + *c.expires;
    auto st = store->Check(use);
    ASSERT_TRUE(st.has_value()) << c.jti << ": " << st.error().Text();
    auto ttl = std::stoll(server_->Command({"TTL", "vek:nonce:" + c.jti}).value_or("-9"));
    // Up to a second less for the part of a second `now` left out, and one for each second
    // since.
    EXPECT_GE(ttl, c.want_ttl - 1 - SecondsSince(start)) << c.jti;
    EXPECT_LE(ttl, c.want_ttl) << c.jti;
  }
}

// An invocation its iat refuses is not recorded, unless its key is still there: then it is a
// replay, as it was inside the window.
TEST_F(RedisStoreTest, RefusedByItsIatUnlessStillRemembered) {
  auto store = Open({.TTL = 10s, .MaxTTL = 100s});
  ASSERT_TRUE(store);
  const std::int64_t now = UnixNow();
  auto old = store->Check({.jti = "inv:old", .now = now, .issued_at = now - 100});
  ASSERT_FALSE(old.has_value());
  EXPECT_TRUE(old.error().Is(ErrInvocationTooOld)) << old.error().Text();
  auto none = store->Check({.jti = "inv:no-iat", .now = now, .issued_at = 0});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrInvocationTooOld)) << none.error().Text();
  auto ahead = store->Check({.jti = "inv:ahead", .now = now, .issued_at = now + 61});
  ASSERT_FALSE(ahead.has_value());
  EXPECT_TRUE(ahead.error().Is(ErrInvocationFromFuture)) << ahead.error().Text();
  EXPECT_EQ(server_->Command({"DBSIZE"}).value_or("?"), "0");

  ASSERT_TRUE(store->Check({.jti = "inv:kept", .now = now, .issued_at = now - 95}).has_value());
  auto replay = store->Check({.jti = "inv:kept", .now = now + 7, .issued_at = now - 95});
  ASSERT_FALSE(replay.has_value());
  EXPECT_TRUE(replay.error().Is(ErrReplayDetected)) << replay.error().Text();
}

// A key's size does not depend on the jti: up to 64 bytes it follows the prefix as it is,
// beyond that its SHA-256 does, in a form longer than 64 bytes so that no jti used as it is
// can take the key of a long one.
TEST_F(RedisStoreTest, LongJtisAreKeyedByTheirDigest) {
  auto store = Open({.TTL = 60s});
  ASSERT_TRUE(store);
  const std::string at_limit = "inv:" + std::string(60, 'a');
  const std::string over = at_limit + "b";
  const std::string big(800000, 'j');
  EXPECT_EQ(KeyFor("vek:nonce:", at_limit), "vek:nonce:" + at_limit);
  const std::string over_key = KeyFor("vek:nonce:", over);
  EXPECT_EQ(over_key, "vek:nonce:sha256:" + text::Hex(encoding::Sha256(over)));
  // The digest form sent as a jti is itself over the limit, so it gets a key of its own.
  const std::string posing = over_key.substr(std::string_view("vek:nonce:").size());
  EXPECT_NE(KeyFor("vek:nonce:", posing), over_key);

  for (const std::string* jti : {&at_limit, &over, &big, &posing}) {
    ASSERT_TRUE(store->Check(Now(*jti)).has_value()) << jti->size();
    EXPECT_TRUE(store->Check(Now(*jti)).error().Is(ErrReplayDetected)) << jti->size();
    EXPECT_EQ(server_->Command({"EXISTS", KeyFor("vek:nonce:", *jti)}).value_or("?"), "1");
  }
  EXPECT_EQ(server_->Command({"DBSIZE"}).value_or("?"), "4");
  EXPECT_EQ(KeyFor("vek:nonce:", big).size(), std::string_view("vek:nonce:sha256:").size() + 64);
}

long long UsedMemory(const RedisServer& server) {
  auto info = server.Command({"INFO", "memory"});
  if (!info) return -1;
  auto p = info->find("used_memory:");
  return p == std::string::npos ? -1 : std::stoll(info->substr(p + 12));
}

// What one jti costs the server with its expiry, for sizing the replay Redis: its
// used_memory before and after 20,000 of them, for jtis of 36 bytes (kept as they are, a key
// of 46 bytes) and of 100 bytes (kept by their digest, a key of 81 bytes).
TEST_F(RedisStoreTest, BytesAKeyForSizing) {
  auto store = Open({.TTL = 3600s});
  ASSERT_TRUE(store);
  constexpr int kKeys = 20000;
  for (std::size_t length : {36u, 100u}) {
    ASSERT_TRUE(server_->Command({"FLUSHALL"}).has_value());
    const long long before = UsedMemory(*server_);
    for (int i = 0; i < kKeys; ++i) {
      std::string jti = "inv:" + std::to_string(i);
      jti.resize(length, 'x');
      ASSERT_TRUE(store->Check(Now(jti)).has_value()) << i;
    }
    const long long per_key = (UsedMemory(*server_) - before) / kKeys;
    std::cout << "[ measured ] " << kKeys << " jtis of " << length << " bytes: Redis used_memory +"
              << per_key << " bytes a key\n";
    EXPECT_GT(per_key, 46);
    EXPECT_LT(per_key, 220);
  }
}

TEST_F(RedisStoreTest, ConcurrentChecksOfOneJtiAcceptExactlyOne) {
  auto store = Open({.TTL = 60s});
  ASSERT_TRUE(store);
  constexpr int kThreads = 16, kRounds = 50;
  std::atomic<int> accepted{0}, replays{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto st = store->Check(Now("inv:race:" + std::to_string(i)));
        if (st) {
          ++accepted;
        } else if (st.error().Is(ErrReplayDetected)) {
          ++replays;
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted.load(), kRounds);
  EXPECT_EQ(replays.load(), (kThreads - 1) * kRounds);
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(RedisStoreTest, CloseMakesLaterChecksFail) {
  auto store = Open({.TTL = 60s});
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Check(Now("inv:a")).has_value());
  EXPECT_TRUE(store->Close().has_value());
  EXPECT_TRUE(store->Close().has_value());
  auto st = store->Check(Now("inv:b"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "nonce: redis SETNX: redis: client is closed");
}

TEST(RedisStoreAuth, PasswordUserAndDatabaseFromTheURL) {
  auto srv = RedisServer::Start({.extra_args = {"--requirepass", "s3cret"}});
  ASSERT_TRUE(srv.has_value()) << srv.error().Text();
  const std::string hostport = (*srv)->Addr();

  struct Case {
    std::string url;
    std::string ping_error;  // empty: the store opens
  };
  const Case cases[] = {
      {"redis://:s3cret@" + hostport + "/2", ""},
      {"redis://default:s3cret@" + hostport + "/3", ""},
      {"redis://" + hostport, "nonce: redis ping: NOAUTH"},
      {"redis://:wrong@" + hostport, "nonce: redis ping: WRONGPASS"},
  };
  for (const auto& c : cases) {
    auto s = NewRedisStore(Context::Background(),
                           {.URL = c.url, .TTL = 60s, .CheckTimeout = kPatientCheck});
    if (!c.ping_error.empty()) {
      ASSERT_FALSE(s.has_value()) << c.url;
      EXPECT_TRUE(s.error().Text().starts_with(c.ping_error)) << s.error().Text();
      EXPECT_EQ(s.error().Text().find("s3cret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << c.url << ": " << s.error().Text();
    ASSERT_TRUE((*s)->Check(Now("inv:db")).has_value());
  }
  // Each store wrote into the database its URL named, and nowhere else.
  EXPECT_EQ((*srv)->Command({"EXISTS", "vek:nonce:inv:db"}, "s3cret", 0).value_or("?"), "0");
  EXPECT_EQ((*srv)->Command({"EXISTS", "vek:nonce:inv:db"}, "s3cret", 2).value_or("?"), "1");
  EXPECT_EQ((*srv)->Command({"EXISTS", "vek:nonce:inv:db"}, "s3cret", 3).value_or("?"), "1");
}

// Tests that stop or freeze the server get one of their own. Checks time out after two
// seconds, so that a busy machine does not fail those that must succeed.
class RedisFaultTest : public ::testing::Test {
 protected:
  static constexpr auto kCheckTimeout = 2s;
  void SetUp() override {
    auto srv = RedisServer::Start();
    ASSERT_TRUE(srv.has_value()) << srv.error().Text();
    server_ = std::move(*srv);
    auto s = NewRedisStore(Context::Background(),
                           {.URL = server_->URL(), .TTL = 60s, .CheckTimeout = kCheckTimeout});
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    store_ = std::move(*s);
  }
  void TearDown() override {
    if (server_) (void)server_->Resume();
  }
  std::unique_ptr<RedisServer> server_;
  std::unique_ptr<RedisStore> store_;
};

TEST_F(RedisFaultTest, HungServerFailsEachCheckAtTheDeadlineThenRecovers) {
  ASSERT_TRUE(store_->Check(Now("inv:before")).has_value());  // a pooled connection exists
  ASSERT_TRUE(server_->Pause().has_value());
  for (int i = 0; i < 3; ++i) {  // the pooled connection, then freshly dialled ones
    auto start = Clock::now();
    auto st = store_->Check(Now("inv:hung:" + std::to_string(i)));
    auto took = Clock::now() - start;
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "nonce: redis SETNX: context deadline exceeded");
    EXPECT_FALSE(st.error().Is(ErrReplayDetected));
    EXPECT_GE(took, kCheckTimeout - 10ms);
    EXPECT_LT(took, 20s);  // a hung server never answers
  }
  ASSERT_TRUE(server_->Resume().has_value());
  EXPECT_TRUE(store_->Check(Now("inv:after")).has_value());
  EXPECT_FALSE(store_->Check(Now("inv:before")).has_value());
}

TEST_F(RedisFaultTest, StoppedServerFailsFastAndRestartedServerIsUsedAgain) {
  ASSERT_TRUE(store_->Check(Now("inv:1")).has_value());
  ASSERT_TRUE(server_->Stop().has_value());
  auto st = store_->Check(Now("inv:2"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "nonce: redis SETNX: dial tcp " + server_->Addr() + ": Connection refused");

  ASSERT_TRUE(server_->Restart().has_value());
  // The old pooled connections are dead; the store notices and dials again.
  EXPECT_TRUE(store_->Check(Now("inv:2")).has_value());
  EXPECT_TRUE(store_->Check(Now("inv:1")).has_value());  // nothing persisted across the restart
}

// One failed check is enough: the store's probe carries the state to unavailable while no
// request comes, and back once Redis answers, again without a request.
TEST_F(RedisFaultTest, StoppedServerMakesTheRecordUnavailableAndItRecoversWithoutTraffic) {
  const BackendHealth* health = store_->Health();
  ASSERT_NE(health, nullptr);
  ASSERT_TRUE(store_->Check(Now("inv:1")).has_value());
  EXPECT_TRUE(health->Ready());
  ASSERT_TRUE(server_->Stop().has_value());
  ASSERT_FALSE(store_->Check(Now("inv:2")).has_value());
  ASSERT_TRUE(WaitFor([&] { return !health->Ready(); }));
  EXPECT_EQ(health->State(), BackendState::Unreachable);
  ASSERT_TRUE(server_->Restart().has_value());
  ASSERT_TRUE(WaitFor([&] { return health->Ready(); }));
  EXPECT_FALSE(health->Failing());
  EXPECT_TRUE(store_->Check(Now("inv:2")).has_value());
}

TEST(NewRedisStoreHung, PingGivesUpAfterTwoSecondsOrTheContextDeadline) {
  auto srv = RedisServer::Start();
  ASSERT_TRUE(srv.has_value()) << srv.error().Text();
  ASSERT_TRUE((*srv)->Pause().has_value());

  auto start = Clock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  auto s = NewRedisStore(ctx, {.URL = (*srv)->URL(), .TTL = 60s});
  auto took = Clock::now() - start;
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "nonce: redis ping: context deadline exceeded");
  EXPECT_LT(took, 1900ms);  // the context's end, not the ping's own two seconds

  start = Clock::now();
  s = NewRedisStore(Context::Background(), {.URL = (*srv)->URL(), .TTL = 60s});
  took = Clock::now() - start;
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "nonce: redis ping: context deadline exceeded");
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 20s);  // a hung server never answers

  auto [done, cancel_now] = Context::WithCancel(Context::Background());
  cancel_now();
  s = NewRedisStore(done, {.URL = (*srv)->URL(), .TTL = 60s});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "nonce: redis ping: context canceled");
  cancel();
  (void)(*srv)->Resume();
}

// Through the sentinels, the login and the database still come from the URL.
TEST(RedisStoreSentinel, FindsThePrimaryAndKeepsTheURLsLoginAndDatabase) {
  auto cluster = testing::SentinelCluster::Start(
      {.replicas = 1, .sentinels = 1, .quorum = 1, .password = "s3cret"});
  ASSERT_TRUE(cluster.has_value()) << cluster.error().Text();
  auto& c = **cluster;
  auto s = NewRedisStore(Context::Background(),
                         {.URL = "redis://:s3cret@/2",
                          .TTL = 60s,
                          .CheckTimeout = 5s,  // for a replica starved of the CPU
                          .Sentinels = "127.0.0.1:" + std::to_string(c.Sentinel(0).Port()),
                          .SentinelMaster = c.Master(),
                          .MinReplicas = 1});
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  ASSERT_TRUE((*s)->Check(Now("inv:via-sentinel")).has_value());
  EXPECT_TRUE((*s)->Check(Now("inv:via-sentinel")).error().Is(ErrReplayDetected));
  // WAIT returned only once the replica held it: it is there the moment Check returns.
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(c.Server(i).Command({"GET", "vek:nonce:inv:via-sentinel"}, "s3cret", 2).value_or("?"),
              "1")
        << "server " << i;
  }
  EXPECT_EQ(c.Server(0).Command({"DBSIZE"}, "s3cret", 0).value_or("?"), "0");
}

// A primary with one replica, without sentinels: what REDIS_MIN_REPLICAS changes.
class RedisReplicatedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = RedisServer::Start({.extra_args = {"--repl-diskless-sync-delay", "0"}});
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    primary_ = std::move(*p);
    auto r = RedisServer::Start(
        {.extra_args = {"--replicaof", "127.0.0.1", std::to_string(primary_->Port())}});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    replica_ = std::move(*r);
    ASSERT_TRUE(primary_->WaitForReplicas(1, 30s));
  }
  void TearDown() override {
    if (replica_) (void)replica_->Resume();
  }
  // A check time-out of five seconds, so that a replica starved of the CPU on a busy
  // machine still acknowledges in time.
  static constexpr auto kCheckTimeout = 5s;
  std::unique_ptr<RedisStore> Open(int min_replicas) {
    auto s = NewRedisStore(Context::Background(), {.URL = primary_->URL(),
                                                   .TTL = 60s,
                                                   .CheckTimeout = kCheckTimeout,
                                                   .MinReplicas = min_replicas});
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }
  std::unique_ptr<RedisServer> primary_, replica_;
};

TEST_F(RedisReplicatedTest, AcceptedOnlyOnceTheReplicasHoldIt) {
  auto store = Open(1);
  ASSERT_TRUE(store);
  auto held = store->Check(Now("inv:held"));
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  EXPECT_EQ(replica_->Command({"GET", "vek:nonce:inv:held"}).value_or("?"), "1");

  // A replica that acknowledges nothing: a new jti is refused, within the check time-out,
  // and its key is taken back, so that it may be tried again.
  ASSERT_TRUE(replica_->Pause().has_value());
  auto start = Clock::now();
  auto st = store->Check(Now("inv:cut-off"));
  auto took = Clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "nonce: redis WAIT: 0 of 1 replicas acknowledged the write in time");
  EXPECT_FALSE(st.error().Is(ErrReplayDetected));
  EXPECT_GE(took, kCheckTimeout * 3 / 5 - 100ms);  // WAIT had three fifths of it
  EXPECT_LT(took, 30s);                            // a paused replica never acknowledges
  EXPECT_EQ(primary_->Command({"EXISTS", "vek:nonce:inv:cut-off"}).value_or("?"), "0");
  // A jti already recorded is a replay whatever the replicas do.
  EXPECT_TRUE(store->Check(Now("inv:held")).error().Is(ErrReplayDetected));

  ASSERT_TRUE(replica_->Resume().has_value());
  EXPECT_TRUE(store->Check(Now("inv:cut-off")).has_value());
  EXPECT_EQ(replica_->Command({"GET", "vek:nonce:inv:cut-off"}).value_or("?"), "1");
}

TEST_F(RedisReplicatedTest, ReplicasShortMakeTheRecordUnavailableUntilTheyAcknowledgeAgain) {
  auto store = Open(1);
  ASSERT_TRUE(store);
  const BackendHealth* health = store->Health();
  ASSERT_TRUE(store->Check(Now("inv:held")).has_value());
  ASSERT_TRUE(replica_->Pause().has_value());
  ASSERT_FALSE(store->Check(Now("inv:short")).has_value());
  ASSERT_TRUE(WaitFor([&] { return !health->Ready(); }, 20s));
  EXPECT_EQ(health->State(), BackendState::ReplicasShort);
  ASSERT_TRUE(replica_->Resume().has_value());
  ASSERT_TRUE(WaitFor([&] { return health->Ready(); }, 20s));
}

TEST_F(RedisReplicatedTest, MoreReplicasThanThereAreRefusesEveryNewJti) {
  auto none = Open(0);
  auto two = Open(2);
  ASSERT_TRUE(none && two);
  auto st = two->Check(Now("inv:two"));
  ASSERT_FALSE(st.has_value());
  // The one replica's acknowledgement may or may not have come in time on a busy machine.
  EXPECT_TRUE(st.error().Text().starts_with("nonce: redis WAIT: ")) << st.error().Text();
  EXPECT_TRUE(st.error().Text().ends_with(" of 2 replicas acknowledged the write in time"))
      << st.error().Text();
  // Without the requirement, the replicas are not asked.
  ASSERT_TRUE(replica_->Pause().has_value());
  EXPECT_TRUE(none->Check(Now("inv:two")).has_value());
}

}  // namespace
}  // namespace vek::nonce
