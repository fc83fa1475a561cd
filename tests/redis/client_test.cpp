// The Redis client with Sentinel, against real redis-server and redis-sentinel processes:
// finding the primary that a majority of password-protected sentinels names, the reasons
// given when no sentinel can name it, a primary demoted under a pooled connection, and a
// failover that leaves the old primary running.
#include "redis/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "nonce/redis_fixture.h"
#include "redis/sentinel.h"
#include "support/log_capture.h"
#include "support/scrape.h"

namespace vek::redis {
namespace {

using namespace std::chrono_literals;
using testing::RedisServer;
using testing::SentinelCluster;

// A loopback port that nothing listens on (a server was there a moment ago).
Endpoint deadEndpoint() {
  auto srv = RedisServer::Start();
  EXPECT_TRUE(srv.has_value());
  return {"127.0.0.1", srv ? (*srv)->Port() : 1};
}

Endpoint local(int port) { return {"127.0.0.1", port}; }

Options viaSentinels(std::vector<Endpoint> sentinels, std::string master) {
  Options o;
  o.sentinels = std::move(sentinels);
  o.master = std::move(master);
  return o;
}

// The default budget only bounds a write that should succeed: long enough that a busy
// machine does not run it out.
Status set(Client& c, std::string_view key, Clock::duration budget = 10s) {
  std::array<std::string_view, 3> args{"SET", key, "1"};
  auto r = c.Do(args, Clock::now() + budget);
  if (!r) return Fail(r.error());
  if (r->IsError()) return Fail(Error(r->str));
  return Ok();
}

// How many connections a sentinel has taken so far, this question's included: the client
// opens one for every time it asks.
long sentinelConnections(int port) {
  auto info = testing::CommandAt(port, {"INFO", "stats"});
  if (!info) return -1;
  auto p = info->find("total_connections_received:");
  return p == std::string::npos ? -1 : std::stol(info->substr(p + 27));
}

TEST(Sentinel, AMajorityNamesThePrimaryAfterTheSentinelsOwnLogin) {
  auto cluster = SentinelCluster::Start(
      {.replicas = 1, .sentinels = 2, .quorum = 1, .sentinel_password = "sentinel-s3cret"});
  ASSERT_TRUE(cluster) << cluster.error().Text();
  auto& c = **cluster;
  // Two of three: the one that does not answer is outvoted.
  const std::vector<Endpoint> all{deadEndpoint(), local(c.Sentinel(0).Port()),
                                  local(c.Sentinel(1).Port())};
  Options o = viaSentinels(all, c.Master());
  o.sentinel_password = "sentinel-s3cret";
  Client client(o);
  ASSERT_TRUE(set(client, "k1"));
  EXPECT_EQ(c.Server(0).Command({"GET", "k1"}).value_or("?"), "1");
  // The replica holds it through replication only.
  std::array<std::string_view, 1> role{"ROLE"};
  auto r = client.Do(role, Clock::now() + 10s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->elements.at(0).str, "master");

  // Without the sentinels' password, or with a wrong one, no sentinel answers.
  struct Case {
    std::string password, reason;
  };
  const Case cases[] = {
      {"", "NOAUTH Authentication required."},
      {"wrong", "WRONGPASS invalid username-password pair or user is disabled."},
  };
  for (const auto& k : cases) {
    o.sentinel_password = k.password;
    Client refused(o);
    EXPECT_FALSE(set(refused, "never", 300ms)) << k.password;
    auto asked =
        AskSentinels(all, {.master = c.Master(), .password = k.password}, Clock::now() + 5s);
    ASSERT_FALSE(asked) << k.password;
    EXPECT_EQ(asked.error().Text(),
              "redis: no sentinel named the primary \"vekprimary\": dial tcp " + all[0].Text() +
                  ": Connection refused; sentinel " + all[1].Text() + ": " + k.reason +
                  "; sentinel " + all[2].Text() + ": " + k.reason);
  }
}

TEST(Sentinel, NoSentinelNamesThePrimaryGivesEveryReason) {
  auto cluster = SentinelCluster::Start({.replicas = 0, .sentinels = 1, .quorum = 1});
  ASSERT_TRUE(cluster) << cluster.error().Text();
  const Endpoint live = local((*cluster)->Sentinel(0).Port());
  const Endpoint dead1 = deadEndpoint(), dead2 = deadEndpoint();
  struct Case {
    std::vector<Endpoint> sentinels;
    std::string master, want;
  };
  const Case cases[] = {
      {{dead1, dead2},
       (*cluster)->Master(),
       "redis: no sentinel named the primary \"vekprimary\": dial tcp " + dead1.Text() +
           ": Connection refused; dial tcp " + dead2.Text() + ": Connection refused"},
      {{live, dead1},
       "other",
       "redis: no sentinel named the primary \"other\": sentinel " + live.Text() +
           ": does not monitor \"other\"; dial tcp " + dead1.Text() + ": Connection refused"},
  };
  for (const auto& c : cases) {
    Client client(viaSentinels(c.sentinels, c.master));
    auto start = Clock::now();
    auto st = set(client, "never", 300ms);
    ASSERT_FALSE(st) << c.want;
    // Tried again after short pauses until the deadline (not on and on), then the last
    // round's reasons, which the deadline may have cut short; one round on its own gives
    // them all.
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_TRUE(st.error().Text().starts_with("redis: no sentinel named the primary"))
        << st.error().Text();
    auto asked = AskSentinels(c.sentinels, {.master = c.master}, Clock::now() + 5s);
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().Text(), c.want);
  }
}

TEST(Sentinel, ADemotedPrimaryIsNeverWrittenToAndTheSentinelsAreAskedAgain) {
  auto cluster = SentinelCluster::Start({.replicas = 1, .sentinels = 1, .quorum = 1});
  ASSERT_TRUE(cluster) << cluster.error().Text();
  auto& c = **cluster;
  RedisServer& primary = c.Server(0);
  RedisServer& replica = c.Server(1);
  const int sentinel = c.Sentinel(0).Port();
  Client client(viaSentinels({local(sentinel)}, c.Master()));
  ASSERT_TRUE(set(client, "before"));  // a pooled connection to the primary

  // Swap the roles behind the sentinel's back: it still names the old primary.
  ASSERT_TRUE(replica.Command({"REPLICAOF", "NO", "ONE"}));
  ASSERT_TRUE(primary.Command({"REPLICAOF", "127.0.0.1", text::Cat(replica.Port())}));
  const long asked = sentinelConnections(sentinel);
  // The pooled connection was answered READONLY; the sentinel was asked again, and the
  // server it named refused to be used, since it reports itself a replica. A write fails
  // with the last round's reason; when the deadline cut that round short, the reason is
  // the cut's, and the write is tried again.
  const std::string refused =
      "redis: 127.0.0.1:" + text::Cat(primary.Port()) + " is not the primary (role slave)";
  Status st = Ok();
  int attempts = 0;
  for (; attempts < 20 && (st || st.error().Text() != refused); ++attempts) {
    st = set(client, text::Cat("during", attempts), 300ms);
    ASSERT_FALSE(st);
  }
  EXPECT_EQ(st.error().Text(), refused);
  EXPECT_GT(sentinelConnections(sentinel), asked + 1);
  for (int i = 0; i < attempts; ++i) {
    for (RedisServer* server : {&primary, &replica}) {
      EXPECT_EQ(server->Command({"EXISTS", text::Cat("during", i)}).value_or("?"), "0");
    }
  }

  // Roles back as the sentinel has them: writes go through again.
  ASSERT_TRUE(primary.Command({"REPLICAOF", "NO", "ONE"}));
  ASSERT_TRUE(replica.Command({"REPLICAOF", "127.0.0.1", text::Cat(primary.Port())}));
  EXPECT_TRUE(set(client, "after"));
  EXPECT_EQ(primary.Command({"EXISTS", "after"}).value_or("?"), "1");
}

// The server's loss and its return are each one record, however many commands fail between.
TEST(Client, ServerLostAndReachableAgainAreLoggedOnceEach) {
  testsupport::LogCapture logs;
  auto srv = RedisServer::Start();
  ASSERT_TRUE(srv) << srv.error().Text();
  Options o;
  o.server = local((*srv)->Port());
  o.name = "replay_record";
  Client client(o);
  ASSERT_TRUE(set(client, "before"));
  ASSERT_TRUE((*srv)->Stop());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(set(client, "during"));
  ASSERT_TRUE((*srv)->Restart());
  ASSERT_TRUE(set(client, "after"));
  ASSERT_TRUE(set(client, "after again"));
  const std::string addr = local((*srv)->Port()).Text();
  auto lost = logs.Matching("msg=\"redis: server lost\"");
  ASSERT_EQ(lost.size(), 1u) << ::testing::PrintToString(logs.Lines());
  EXPECT_NE(lost[0].find("level=WARN msg=\"redis: server lost\" client=replay_record addr=" + addr +
                         " error="),
            std::string::npos)
      << lost[0];
  auto back = logs.Matching("msg=\"redis: server reachable again\"");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(back[0].find("client=replay_record addr=" + addr), std::string::npos) << back[0];
}

TEST(Sentinel, FollowsAFailoverThatLeavesTheOldPrimaryRunning) {
  testsupport::LogCapture logs;
  const double switches_before =
      testsupport::Scrape("vek_redis_primary_switches_total{client=\"redis\"}").value_or(0);
  // The old primary never lets the sentinel demote it, and so takes writes throughout:
  // only asking the sentinels again moves the client to the new one.
  auto cluster = SentinelCluster::Start(
      {.replicas = 1, .sentinels = 1, .quorum = 1, .primary_refuses_demotion = true});
  ASSERT_TRUE(cluster) << cluster.error().Text();
  auto& c = **cluster;
  const int old_port = c.Server(0).Port();
  Client client(viaSentinels({local(c.Sentinel(0).Port())}, c.Master()));
  ASSERT_TRUE(set(client, "before"));

  // The sentinel takes the failover once it counts the replica fit to take over, which may
  // be a moment after the cluster has settled.
  auto until = Clock::now() + 30s;
  Result<std::string> failover = Fail("not asked");
  while (!(failover =
               testing::CommandAt(c.Sentinel(0).Port(), {"SENTINEL", "FAILOVER", c.Master()})) &&
         Clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(failover) << failover.error().Text();
  ASSERT_EQ(*failover, "OK");
  until = Clock::now() + 30s;
  int now_port = old_port;
  while (Clock::now() < until && now_port == old_port) {
    std::this_thread::sleep_for(50ms);
    now_port = c.PrimaryPort().value_or(old_port);
  }
  ASSERT_NE(now_port, old_port) << "no failover within 30 s";
  RedisServer* fresh = c.ServerOnPort(now_port);
  ASSERT_NE(fresh, nullptr);

  // Soon after the sentinel names the new primary, writes land there, and from then on
  // every one.
  bool moved = false;
  until = Clock::now() + 30s;
  for (int i = 0; !moved && Clock::now() < until; ++i) {
    std::string key = text::Cat("moving", i);
    auto st = set(client, key);
    ASSERT_TRUE(st) << st.error().Text();
    moved = fresh->Command({"EXISTS", key}).value_or("?") == "1";
    if (!moved) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(moved) << "writes still go to the old primary";
  std::vector<std::string> role;
  ASSERT_TRUE(testing::CommandAt(old_port, {"ROLE"}, &role));
  EXPECT_EQ(role.at(0), "master");  // and taking writes still
  for (int i = 0; i < 5; ++i) {
    std::string key = text::Cat("after", i);
    auto st = set(client, key);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(fresh->Command({"EXISTS", key}).value_or("?"), "1") << key;
  }
  // The switch is one record naming both servers, and one count.
  auto switched = logs.Matching("msg=\"redis: primary switched\"");
  ASSERT_EQ(switched.size(), 1u) << ::testing::PrintToString(logs.Lines());
  EXPECT_NE(switched[0].find("client=redis addr=127.0.0.1:" + text::Cat(now_port) +
                             " previous=127.0.0.1:" + text::Cat(old_port)),
            std::string::npos)
      << switched[0];
  EXPECT_EQ(testsupport::Scrape("vek_redis_primary_switches_total{client=\"redis\"}"),
            switches_before + 1);
}

}  // namespace
}  // namespace vek::redis
