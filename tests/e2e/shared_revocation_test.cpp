// Revocations shared by every instance through Redis (REVOCATION_BACKEND=redis): made on
// one instance, refused on another within a second; loaded by an instance that starts;
// Redis stopped: revoke answers 500 and verifications go on from each instance's copy; an
// instance cut off from Redis starts not ready and refuses every indexed receipt, and once
// its link is back it applies what was revoked through another instance meanwhile.
#include <signal.h>

#include <gtest/gtest.h>

#include <iostream>

#include "e2e/chains.h"
#include "e2e/fault_support.h"
#include "nonce/redis_fixture.h"

namespace vek::e2e {
namespace {

using namespace std::chrono_literals;
using vek::testing::RedisServer;
using vek::testing::TcpRelay;

std::optional<Response> RevokeOn(int port, std::uint64_t index) {
  return Http(port, "POST", "/admin/revoke",
              "{\"status_list_index\":" + std::to_string(index) + "}",
              {{"Authorization", "Bearer s3cret"}});
}

// How long until `port` refuses a receipt with `index` as revoked; nullopt past `limit`.
std::optional<double> RevokedWithin(int port, std::uint64_t index, Clock::duration limit) {
  Chain c = MintChain(1, index);
  auto start = Clock::now();
  while (Clock::now() - start < limit) {
    if (VerifyCode(port, c) == "REVOKED") return Ms(Clock::now() - start);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

std::string Readiness(int port) {
  auto r = Http(port, "GET", "/readyz");
  return r ? std::to_string(r->status) + " " + r->body : "no answer";
}

TEST(SharedRevocation, EveryInstanceRefusesWhatAnyInstanceRevoked) {
  // Persisted, so that a restarted Redis still holds the set.
  auto redis = RedisServer::Start({.extra_args = {"--appendonly", "yes"}});
  ASSERT_TRUE(redis) << redis.error().Text();
  auto link = TcpRelay::Start((*redis)->Port());  // the link of B and C, which can be cut
  ASSERT_TRUE(link) << link.error().Text();
  auto env = [](const std::string& url) {
    return Unlimited(
        {{"REVOCATION_BACKEND", "redis"}, {"REDIS_URL", url}, {"VEK_ADMIN_TOKEN", "s3cret"}});
  };
  auto a = StartService(env((*redis)->URL()));
  auto b = StartService(env((*link)->URL()));
  for (auto* s : {&a, &b}) {
    EXPECT_TRUE(s->proc->WaitForOutput(
        "msg=\"local revocation: shared through redis\" key=vek:revoked revoked_count=0", 5s));
    EXPECT_EQ(Readiness(s->port), "200 {\"status\":\"ready\"}\n");
  }

  // Revoked on A, refused as REVOKED by B: pushed to it, well before the restart that
  // would otherwise be its only way to learn of it.
  ASSERT_EQ(RevokeOn(a.port, 7)->status, 200);
  auto seen = RevokedWithin(b.port, 7, 10s);
  ASSERT_TRUE(seen) << "B did not refuse index 7 within 10 s";
  EXPECT_EQ(VerifyCode(b.port, MintChain(1, 8)), "VALID");

  // A restarted instance loads the set at start.
  b.proc->Signal(SIGTERM);
  ASSERT_EQ(b.proc->Wait(10s), 0);
  b = StartService(env((*link)->URL()));
  EXPECT_TRUE(b.proc->WaitForOutput(
      "msg=\"local revocation: shared through redis\" key=vek:revoked revoked_count=1", 5s));
  EXPECT_EQ(VerifyCode(b.port, MintChain(2, 7)), "REVOKED");

  // Redis stopped: nothing can be revoked, everything is verified from the copies.
  ASSERT_TRUE((*redis)->Stop());
  for (auto* s : {&a, &b}) {
    auto r = RevokeOn(s->port, 8);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body.rfind("{\"error\":\"revocation did not persist: revocation: redis SADD: ", 0),
              0u)
        << r->body;
    EXPECT_EQ(VerifyCode(s->port, MintChain(1, 7)), "REVOKED");
    EXPECT_EQ(VerifyCode(s->port, MintChain(1, 8)), "VALID");
    EXPECT_EQ(VerifyCode(s->port, MintChain(1)), "VALID");
    EXPECT_EQ(Readiness(s->port), "200 {\"status\":\"ready\"}\n");  // loaded once: stays ready
  }

  // Redis back, but B (and C, started now) cut off: A revokes 9; neither hears of it.
  (*link)->Cut();
  ASSERT_TRUE((*redis)->Restart());
  std::optional<Response> r;
  for (auto deadline = Clock::now() + 20s;
       !((r = RevokeOn(a.port, 9)) && r->status == 200) && Clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  auto c = StartService(env((*link)->URL()));
  EXPECT_TRUE(c.proc->WaitForOutput(
      "msg=\"local revocation: shared set not loaded yet, not ready until it is\"", 5s))
      << c.proc->Stdout();
  EXPECT_EQ(Readiness(c.port),
            "503 {\"reason\":\"revocation_set_not_loaded\",\"status\":\"not_ready\"}\n");
  // Unable to tell, C refuses every receipt that carries an index, as a check to retry.
  EXPECT_EQ(VerifyCode(c.port, MintChain(1, 8)), "REVOCATION_CHECK_FAILED");
  EXPECT_EQ(VerifyCode(c.port, MintChain(1)), "VALID");
  EXPECT_EQ(VerifyCode(b.port, MintChain(1, 9)), "VALID");

  // The link back: B reconnects, loads the set again and has 9; C becomes ready.
  (*link)->Restore();
  auto applied = RevokedWithin(b.port, 9, 20s);
  ASSERT_TRUE(applied) << "B did not apply index 9 after reconnecting";
  auto ready = Clock::now() + 20s;
  while (Readiness(c.port) != "200 {\"status\":\"ready\"}\n" && Clock::now() < ready) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Readiness(c.port), "200 {\"status\":\"ready\"}\n");
  EXPECT_EQ(VerifyCode(c.port, MintChain(1, 9)), "REVOKED");
  EXPECT_EQ(VerifyCode(c.port, MintChain(1, 8)), "VALID");
  EXPECT_EQ(VerifyCode(c.port, MintChain(1, 7)), "REVOKED");
  EXPECT_EQ(VerifyCode(a.port, MintChain(1, 9)), "REVOKED");
  std::cout << "[ measured ] revoked on A, refused by B after " << *seen
            << " ms; after B's link came back, index 9 applied within " << *applied << " ms\n";
}

}  // namespace
}  // namespace vek::e2e
