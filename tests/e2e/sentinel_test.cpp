// The replay record on a Redis primary with two replicas, watched by three sentinels, with
// REDIS_MIN_REPLICAS=1, under load: while no replica acknowledges, new invocations are
// refused; when the primary is killed, the service answers 503 until the sentinels have
// promoted a replica and then 200 again without a restart, and every invocation it had
// answered 200 is refused as a replay afterwards. And one sentinel of three turned against
// the service cannot send it anywhere else.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>

#include "base/text.h"
#include "e2e/chains.h"
#include "e2e/fault_support.h"
#include "nonce/redis_fixture.h"

namespace vek::e2e {
namespace {

using namespace std::chrono_literals;
using vek::testing::FakeRedis;
using vek::testing::RedisServer;
using vek::testing::SentinelCluster;

struct Answer {
  Clock::time_point start, end;
  int status = 0;  // 0: no complete answer
  std::string body;
  std::string request;  // kept for answers 200, to be sent again
};

bool Accepted(const Answer& a) {
  return a.status == 200 && a.body.rfind("{\"valid\":true", 0) == 0;
}
bool StoreRefused(const Answer& a) {
  return a.status == 503 && a.body.find("\"error\":\"NONCE_STORE_EXHAUSTED\"") != std::string::npos;
}

// Keep-alive clients that each send a fresh invocation, wait for its answer, pause, and
// record everything.
class Load {
 public:
  Load(int port, BodyMint& mint, int connections) {
    for (int i = 0; i < connections; ++i) {
      threads_.emplace_back([this, port, &mint] {
        auto conn = std::make_unique<Conn>(port);
        while (!stop_) {
          Answer a;
          a.request = RequestBytes("POST", "/verify", mint.Next());
          a.start = Clock::now();
          auto r = conn->RoundTrip(a.request, 10s);
          a.end = Clock::now();
          if (r.outcome == Conn::Outcome::kAnswered) {
            a.status = r.response.status;
            a.body = r.response.body.substr(0, 300);
          }
          if (!Accepted(a)) a.request.clear();
          if (r.outcome != Conn::Outcome::kAnswered || r.server_closes) {
            conn = std::make_unique<Conn>(port);
          }
          {
            std::lock_guard lock(mu_);
            answers_.push_back(std::move(a));
          }
          std::this_thread::sleep_for(1ms);
        }
      });
    }
  }
  ~Load() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  // Answers 200 that began after `t`.
  int AcceptedSince(Clock::time_point t) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(answers_.begin(), answers_.end(), [&](const Answer& a) {
      return a.start >= t && Accepted(a);
    }));
  }
  std::vector<Answer> Answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Answer> answers_;
  std::vector<std::thread> threads_;
};

template <class Pred>
bool WaitFor(Pred pred, Clock::duration limit) {
  auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(Sentinel, FailoverUnderLoadLosesNoAcceptedInvocation) {
  auto cluster = SentinelCluster::Start();
  ASSERT_TRUE(cluster) << cluster.error().Text();
  auto& c = **cluster;
  const int first_primary = c.Server(0).Port();
  auto s = StartService(Unlimited({{"NONCE_STORE_BACKEND", "redis"},
                                   {"REDIS_SENTINELS", c.SentinelList()},
                                   {"REDIS_SENTINEL_MASTER", c.Master()},
                                   {"REDIS_MIN_REPLICAS", "1"}}));
  EXPECT_TRUE(
      s.proc->WaitForOutput("msg=\"redis primary and replicas\" sentinels=" + c.SentinelList() +
                                " sentinel_master=" + c.Master() + " min_replicas=1",
                            5s))
      << s.proc->Stdout();

  BodyMint mint(1);
  Load load(s.port, mint, 8);
  ASSERT_TRUE(WaitFor([&] { return load.AcceptedSince(Clock::now() - 1h) >= 20; }, 20s));

  // Both replicas frozen: nothing can be acknowledged.
  ASSERT_TRUE(c.Server(1).Pause() && c.Server(2).Pause());
  ASSERT_TRUE(WaitStopped(c.Server(1).Pid()) && WaitStopped(c.Server(2).Pid()));
  const auto frozen = Clock::now();
  // Held until writes begun while they were frozen have been refused.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto answers = load.Answers();
        return std::count_if(answers.begin(), answers.end(), [&](const Answer& a) {
                 return a.start >= frozen && StoreRefused(a);
               }) >= 5;
      },
      30s));
  const auto thawed = Clock::now();  // taken first: the first replica acknowledges at once
  ASSERT_TRUE(c.Server(1).Resume() && c.Server(2).Resume());
  // Let the replicas catch up and the sentinels see them healthy again before the kill.
  ASSERT_TRUE(c.Server(0).WaitForReplicas(2, 10s));
  ASSERT_TRUE(c.WaitSettled(first_primary, 2, 20s));
  // Writes in flight right up to the kill.
  ASSERT_TRUE(WaitFor([&] { return load.AcceptedSince(thawed) >= 200; }, 20s));

  ASSERT_TRUE(c.Server(0).Kill());
  const auto killed = Clock::now();
  ASSERT_TRUE(
      WaitFor([&] { return c.PrimaryPort().value_or(first_primary) != first_primary; }, 30s))
      << "no failover within 30 s";
  ASSERT_TRUE(WaitFor([&] { return load.AcceptedSince(killed) >= 20; }, 20s))
      << "the service did not answer 200 again after the failover";
  load.Stop();

  auto answers = load.Answers();
  int accepted = 0, refused = 0, refused_frozen = 0, in_frozen = 0;
  Clock::time_point first_refusal_after_kill = Clock::time_point::max();
  Clock::time_point last_refusal_after_kill = killed, first_accept_after_kill = {};
  for (const auto& a : answers) {
    EXPECT_TRUE(Accepted(a) || StoreRefused(a)) << a.status << " " << a.body;
    accepted += Accepted(a) ? 1 : 0;
    refused += StoreRefused(a) ? 1 : 0;
    // Begun once the replicas were stopped, answered before they went on.
    if (a.start >= frozen && a.end <= thawed) {
      ++in_frozen;
      EXPECT_FALSE(Accepted(a)) << "accepted while no replica could acknowledge";
      refused_frozen += StoreRefused(a) ? 1 : 0;
    }
    if (a.start >= killed && StoreRefused(a)) {
      first_refusal_after_kill = std::min(first_refusal_after_kill, a.start);
      last_refusal_after_kill = std::max(last_refusal_after_kill, a.end);
    }
    if (a.start >= killed && Accepted(a) &&
        (first_accept_after_kill == Clock::time_point{} || a.end < first_accept_after_kill)) {
      first_accept_after_kill = a.end;
    }
  }
  EXPECT_GT(in_frozen, 0);
  EXPECT_EQ(refused_frozen, in_frozen);

  // Every invocation answered 200, before or after the kill, is a replay now.
  std::vector<std::string> again;
  for (const auto& a : answers)
    if (Accepted(a)) again.push_back(a.request);
  std::atomic<std::size_t> next{0};
  std::atomic<int> replays{0}, other{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      auto conn = std::make_unique<Conn>(s.port);
      for (std::size_t i = next++; i < again.size(); i = next++) {
        auto r = conn->RoundTrip(again[i], 10s);
        if (r.outcome == Conn::Outcome::kAnswered && r.response.status == 409 &&
            r.response.body.find("\"error\":\"REPLAY_DETECTED\"") != std::string::npos) {
          ++replays;
        } else {
          ++other;
          ADD_FAILURE() << "sent again, answered " << r.response.status << " "
                        << r.response.body.substr(0, 200);
        }
        if (r.outcome != Conn::Outcome::kAnswered || r.server_closes) {
          conn = std::make_unique<Conn>(s.port);
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(replays.load(), static_cast<int>(again.size()));
  EXPECT_EQ(other.load(), 0);

  const double refusing_ms = first_refusal_after_kill == Clock::time_point::max()
                                 ? 0
                                 : Ms(last_refusal_after_kill - killed);
  std::cout << "[ measured ] " << answers.size() << " answers: " << accepted << " x 200, "
            << refused << " x 503; replicas frozen: " << refused_frozen << " of " << in_frozen
            << " refused; primary killed: last 503 " << refusing_ms << " ms after the kill, "
            << "first 200 again " << Ms(first_accept_after_kill - killed) << " ms after it; "
            << replays.load() << " of " << again.size() << " accepted invocations refused as "
            << "replays when sent again\n";
}

// Connections sentinel `i` has taken so far, this question's included: one more than the
// last question's means someone else connected in between.
long ConnectionsTaken(const SentinelCluster& c, std::size_t i) {
  auto info = c.SentinelCommand(i, {"INFO", "stats"});
  if (!info) return -1;
  auto p = info->find("total_connections_received:");
  return p == std::string::npos ? -1 : std::stol(info->substr(p + 27));
}

// Sentinel `i` told to forget the primary (SENTINEL REMOVE) and to watch 127.0.0.1:port
// instead (SENTINEL MONITOR), as anyone who can reach it may do.
Status Turn(const SentinelCluster& c, std::size_t i, const std::string& port) {
  auto removed = c.SentinelCommand(i, {"SENTINEL", "REMOVE", c.Master()});
  if (!removed) return Fail(removed.error());
  auto monitored =
      c.SentinelCommand(i, {"SENTINEL", "MONITOR", c.Master(), "127.0.0.1", port, "1"});
  if (!monitored) return Fail(monitored.error());
  std::vector<std::string> named;
  auto asked = c.SentinelCommand(i, {"SENTINEL", "get-master-addr-by-name", c.Master()}, &named);
  if (!asked || named != std::vector<std::string>{"127.0.0.1", port}) {
    return Fail("the turned sentinel does not name the stand-in");
  }
  return Ok();
}

// On instance `s`: a new invocation is accepted, `used` is refused as a replay, and a
// revocation reaches the set on `primary`.
void ExpectServedByTheRealPrimary(const Service& s, BodyMint& mint, const std::string& used,
                                  RedisServer& primary, std::uint64_t index) {
  EXPECT_EQ(Http(s.port, "POST", "/verify", mint.Next())->status, 200);
  auto replay = Http(s.port, "POST", "/verify", used);
  EXPECT_EQ(replay->status, 409) << replay->body;
  auto revoked =
      Http(s.port, "POST", "/admin/revoke", "{\"status_list_index\":" + std::to_string(index) + "}",
           {{"Authorization", "Bearer admin-token"}});
  EXPECT_EQ(revoked->status, 200) << revoked->body;
  EXPECT_EQ(
      primary.Command({"SISMEMBER", "vek:revoked", std::to_string(index)}, "s3cret").value_or("?"),
      "1");
}

// The stand-in never heard from the service: no password, no key, none of its commands.
void ExpectNeverHeard(const FakeRedis& fake) {
  const std::string heard = fake.Received();
  EXPECT_EQ(heard.find("s3cret"), std::string::npos);
  EXPECT_EQ(heard.find("vek:"), std::string::npos);
  for (const auto& cmd : fake.Commands()) {
    for (const char* never : {"AUTH", "ROLE", "SET", "SADD", "SSCAN"}) EXPECT_NE(cmd.at(0), never);
  }
}

// One sentinel of three is turned against the service, to watch a stand-in that would take
// any password and answer as a primary does. The two others outvote it: the stand-in
// never hears from the service, replays stay refused and revocations reach the real set,
// on the instance that was running and on one started after the turn, which asks the
// turned sentinel first. With one honest sentinel stopped as well, too few agree: the
// running instance keeps the primary it has, and one that starts now exits, naming what
// each sentinel answered.
TEST(Sentinel, ATurnedSentinelCannotRedirectTheService) {
  auto cluster = SentinelCluster::Start({.replicas = 1,
                                         .sentinels = 3,
                                         .quorum = 2,
                                         .password = "s3cret",
                                         .sentinel_password = "sentinel-s3cret"});
  ASSERT_TRUE(cluster) << cluster.error().Text();
  auto& c = **cluster;
  auto fake = FakeRedis::Start(FakeRedis::Plausible);
  ASSERT_TRUE(fake) << fake.error().Text();
  const auto env = Unlimited({{"NONCE_STORE_BACKEND", "redis"},
                              {"REVOCATION_BACKEND", "redis"},
                              {"REDIS_SENTINELS", c.SentinelList()},
                              {"REDIS_SENTINEL_MASTER", c.Master()},
                              {"REDIS_URL", "redis://:s3cret@/0"},
                              {"REDIS_SENTINEL_PASSWORD", "sentinel-s3cret"},
                              {"VEK_ADMIN_TOKEN", "admin-token"}});
  auto a = StartService(env);
  BodyMint mint(1);
  const std::string used = mint.Next();
  ASSERT_EQ(Http(a.port, "POST", "/verify", used)->status, 200);

  const std::string fake_port = std::to_string((*fake)->Port());
  ASSERT_TRUE(Turn(c, 0, fake_port));
  // The running instance asks the sentinels again within a second of a request, the one
  // turned first: requests until it has.
  long taken = ConnectionsTaken(c, 0);
  ASSERT_TRUE(WaitFor(
      [&] {
        (void)Http(a.port, "POST", "/verify", mint.Next());
        return ConnectionsTaken(c, 0) > ++taken;
      },
      10s));
  auto b = StartService(env);  // asks the turned sentinel first
  ExpectServedByTheRealPrimary(a, mint, used, c.Server(0), 71);
  ExpectServedByTheRealPrimary(b, mint, used, c.Server(0), 72);
  EXPECT_TRUE(WaitFor([&] { return VerifyCode(a.port, MintChain(1, 72)) == "REVOKED"; }, 2s));

  // Too few agree: the turned sentinel, one stopped, one honest.
  ASSERT_TRUE(c.Sentinel(2).Stop());
  std::map<std::string, std::string> late_env = env;
  late_env["LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(FreePort());
  Process late(ServiceBinary(), late_env);
  EXPECT_EQ(late.Wait(20s), 1);
  EXPECT_NE(late.Stdout().find("too few sentinels agree on the primary \\\"vekprimary\\\" (2 of 3 "
                               "needed): sentinel " +
                               c.Sentinel(0).Addr() + ": named 127.0.0.1:" + fake_port),
            std::string::npos)
      << late.Stdout();
  EXPECT_EQ(Http(a.port, "POST", "/verify", mint.Next())->status, 200);
  EXPECT_EQ(Http(a.port, "POST", "/verify", used)->status, 409);
  ExpectNeverHeard(**fake);
}

}  // namespace
}  // namespace vek::e2e
