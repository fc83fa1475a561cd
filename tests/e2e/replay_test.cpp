// The replay record against the built service: a bundle is refused for as long as its chain
// verifies, past the window, on both backends and on both kinds of route; invocations too
// old (or too far ahead) to be told new are refused with their own answer; long jtis keep
// the shared Redis record's memory flat; and the memory record is sized from the global rate
// limit, with a warning and the arithmetic when a setting makes it fillable.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "e2e/chains.h"
#include "e2e/harness.h"
#include "nonce/redis_fixture.h"

namespace vek::e2e {
namespace {

using namespace std::chrono_literals;

// Waits until the wall clock's second is at least `second`: what these tests wait for is
// time itself.
void WaitForSecond(std::int64_t second) {
  while (Now() < second) {
    auto now = std::chrono::system_clock::now();
    auto next = std::chrono::ceil<std::chrono::seconds>(now + 1ms);
    std::this_thread::sleep_for(next - now);
  }
}

// The answer's status and its "error" code, or "VALID" for a valid verdict.
std::pair<int, std::string> Answer(const std::optional<Response>& r) {
  if (!r) return {0, "no answer"};
  if (r->body.rfind("{\"valid\":true", 0) == 0) return {r->status, "VALID"};
  auto p = r->body.find("\"error\":\"");
  if (p == std::string::npos) return {r->status, r->body};
  return {r->status, r->body.substr(p + 9, r->body.find('"', p + 9) - p - 9)};
}

std::pair<int, std::string> Verify(int port, const types::ChainBundle& b) {
  return Answer(Http(port, "POST", "/verify", mint::EncodeVerifyRequest(b, false)));
}
std::pair<int, std::string> Protected(int port, const types::ChainBundle& b) {
  return Answer(
      Http(port, "POST", "/mcp/tools", "{}", {{"X-VEK-Bundle", mint::EncodeBundleHeader(b)}}));
}

// The chain's invocation replaced by a new one issued at `iat`; its jti goes to `jti`.
types::ChainBundle Reinvoke(const Chain& c, std::int64_t iat, std::string* jti = nullptr) {
  types::ChainBundle b = c.bundle;
  mint::InvocationSpec inv;
  inv.issuer = &c.keys.back();
  inv.claims = mint::NewInvocation("/files/read", "user:alice", iat);
  if (jti != nullptr) *jti = inv.claims.Jti;
  b.Invocation = mint::MintInvocation(inv, b.Receipts);
  return b;
}

class ReplayBackend : public ::testing::TestWithParam<std::string> {
 protected:
  Service Start(std::map<std::string, std::string> env) {
    if (GetParam() == "redis") {
      auto srv = testing::RedisServer::Start();
      if (!srv) throw std::runtime_error(srv.error().Text());
      redis_ = std::move(*srv);
      env["NONCE_STORE_BACKEND"] = "redis";
      env["REDIS_URL"] = redis_->URL();
    }
    return StartService(env);
  }
  std::unique_ptr<testing::RedisServer> redis_;
};

// A window of 2 s, a cap of 10 s and a chain of an hour. Before the record kept a jti past
// its window, the third answer below was 200 (the same bundle accepted twice).
TEST_P(ReplayBackend, ABundleIsRefusedAfterTheWindowForAsLongAsItsChainVerifies) {
  constexpr std::int64_t kWindow = 2, kCap = 10;
  auto s = Start({{"NONCE_STORE_TTL_SECS", std::to_string(kWindow)},
                  {"NONCE_STORE_MAX_TTL_SECS", std::to_string(kCap)}});
  Chain c = MintChain(1);
  const std::int64_t iat = Now();
  std::string jti;
  c.bundle = Reinvoke(c, iat, &jti);

  ASSERT_EQ(Verify(s.port, c.bundle), std::make_pair(200, std::string("VALID")));
  const std::int64_t accepted_by = Now();
  EXPECT_EQ(Verify(s.port, c.bundle), std::make_pair(409, std::string("REPLAY_DETECTED")));
  EXPECT_EQ(Protected(s.port, c.bundle), std::make_pair(409, std::string("REPLAY_DETECTED")));

  // The window has passed, the chain still verifies, the invocation is not yet too old.
  WaitForSecond(accepted_by + kWindow);
  EXPECT_EQ(Verify(s.port, c.bundle), std::make_pair(409, std::string("REPLAY_DETECTED")));
  EXPECT_EQ(Protected(s.port, c.bundle), std::make_pair(409, std::string("REPLAY_DETECTED")));
  ASSERT_LT(Now(), iat + kCap) << "too slow to tell the two refusals apart";

  // From iat + cap on, the invocation is refused by its age. Redis counts a key's life from
  // its write, a moment after the second the chain was judged at, so the key may outlive
  // that second a little (a replay until then): wait for it to go.
  WaitForSecond(iat + kCap);
  if (redis_) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (redis_->Command({"EXISTS", "vek:nonce:" + jti}).value_or("?") != "0" &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
  }
  auto r = Http(s.port, "POST", "/verify", mint::EncodeVerifyRequest(c.bundle, false));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->Header("content-type"), "application/json");
  EXPECT_EQ(r->body.rfind("{\"detail\":\"iat " + std::to_string(iat) + " is ", 0), 0u) << r->body;
  EXPECT_TRUE(r->body.ends_with(
      " seconds old, an invocation is accepted for 10 seconds after its iat: invocation too old: "
      "the replay record cannot tell whether it was used before\",\"error\":"
      "\"INVOCATION_TOO_OLD\",\"suggestion\":\"Mint a new invocation (a fresh jti and iat) and "
      "send it at once.\"}\n"))
      << r->body;
  EXPECT_EQ(Protected(s.port, c.bundle), std::make_pair(409, std::string("INVOCATION_TOO_OLD")));

  // A new invocation over the same chain, issued now, is accepted; one issued the cap ago,
  // or more than a minute ahead, is refused at its first use.
  EXPECT_EQ(Verify(s.port, Reinvoke(c, Now())), std::make_pair(200, std::string("VALID")));
  EXPECT_EQ(Verify(s.port, Reinvoke(c, Now() - kCap)),
            std::make_pair(409, std::string("INVOCATION_TOO_OLD")));
  EXPECT_EQ(Protected(s.port, Reinvoke(c, Now() + 120)),
            std::make_pair(409, std::string("INVOCATION_FROM_FUTURE")));
}

INSTANTIATE_TEST_SUITE_P(Backends, ReplayBackend, ::testing::Values("memory", "redis"),
                         [](const auto& p) { return p.param; });

long long UsedMemory(const testing::RedisServer& redis) {
  auto info = redis.Command({"INFO", "memory"});
  if (!info) return -1;
  auto p = info->find("used_memory:");
  if (p == std::string::npos) return -1;
  return std::stoll(info->substr(p + 12));
}

// 300 valid invocations whose jtis are 800 kB each: the shared record holds a key of fixed
// size for each. Before, each key carried its jti and 300 of them took some 240 MB.
TEST(Replay, LongJtisKeepRedisMemoryFlat) {
  auto srv = testing::RedisServer::Start();
  ASSERT_TRUE(srv.has_value()) << srv.error().Text();
  auto& redis = **srv;
  auto s = StartService({{"NONCE_STORE_BACKEND", "redis"},
                         {"REDIS_URL", redis.URL()},
                         {"MAX_BODY_BYTES", std::to_string(2 << 20)},
                         {"RATE_LIMIT_PER_IP", "100000"},
                         {"RATE_LIMIT_GLOBAL", "100000"}});
  Chain c = MintChain(1);
  auto long_invocation = [&](int i) {
    types::ChainBundle b = c.bundle;
    mint::InvocationSpec inv;
    inv.issuer = &c.keys.back();
    inv.claims = mint::NewInvocation("/files/read", "user:alice", Now());
    inv.claims.Jti = "inv:" + std::to_string(i) + std::string(800000, 'j');
    b.Invocation = mint::MintInvocation(inv, b.Receipts);
    return b;
  };
  ASSERT_EQ(Verify(s.port, long_invocation(-1)), std::make_pair(200, std::string("VALID")));
  const long long before = UsedMemory(redis);
  ASSERT_GT(before, 0);
  // A check that Redis, starved on a busy machine, does not answer within the store's time-out
  // is refused as a whole (and may still leave its key): sent again as a new invocation.
  types::ChainBundle last;
  int refused = 0;
  for (int i = 0, n = 300; i < n; ++i) {
    last = long_invocation(i);
    auto got = Verify(s.port, last);
    if (got == std::make_pair(503, std::string("NONCE_STORE_EXHAUSTED")) && refused < 20) {
      ++refused;
      ++n;
      continue;
    }
    ASSERT_EQ(got, std::make_pair(200, std::string("VALID"))) << i;
  }
  const long long after = UsedMemory(redis);
  std::cout << "[ measured ] 300 valid invocations with 800 kB jtis: Redis used_memory " << before
            << " -> " << after << " bytes (+" << (after - before) / 300 << " a key)\n";
  EXPECT_LT(after - before, 1 << 20);
  const int keys = std::stoi(redis.Command({"DBSIZE"}).value_or("0"));
  EXPECT_GE(keys, 301);
  EXPECT_LE(keys, 301 + refused);
  EXPECT_EQ(Verify(s.port, last), std::make_pair(409, std::string("REPLAY_DETECTED")));
}

// Unset, the memory record's capacity is what the global rate lets through while a jti can
// be kept (20 a second for 62 s, plus the burst of 40); a setting below that is warned about
// at start with the arithmetic, and clients can indeed fill it.
TEST(Replay, MemoryRecordIsSizedFromTheGlobalRate) {
  const std::map<std::string, std::string> env = {{"LOG_FORMAT", "json"},
                                                  {"RATE_LIMIT_GLOBAL", "20"},
                                                  {"RATE_LIMIT_PER_IP", "1000"},
                                                  {"NONCE_STORE_TTL_SECS", "2"}};
  {
    auto s = StartService(env);
    const std::string out = s.proc->Stdout();
    EXPECT_NE(out.find("\"msg\":\"nonce replay protection enabled\",\"backend\":\"memory\","
                       "\"max_entries\":1280,\"ttl_secs\":2,\"max_ttl_secs\":2,"
                       "\"bytes_at_capacity\":25600}"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("nonce record can be filled"), std::string::npos) << out;
  }
  auto fillable = env;
  fillable["NONCE_STORE_MAX_ENTRIES"] = "30";
  auto s = StartService(fillable);
  EXPECT_NE(s.proc->Stdout().find(
                "\"level\":\"WARN\",\"msg\":\"nonce record can be filled: NONCE_STORE_MAX_ENTRIES "
                "is below entries_needed, so clients may fill it and new invocations are refused "
                "until entries expire\",\"max_entries\":30,\"global_rps\":20,"
                "\"longest_retention_secs\":62,\"global_burst\":40,\"entries_needed\":1280}"),
            std::string::npos)
      << s.proc->Stdout();
  Chain c = MintChain(1);
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(Verify(s.port, Reinvoke(c, Now())), std::make_pair(200, std::string("VALID"))) << i;
  }
  EXPECT_EQ(Verify(s.port, Reinvoke(c, Now())),
            std::make_pair(503, std::string("NONCE_STORE_EXHAUSTED")));
}

}  // namespace
}  // namespace vek::e2e
