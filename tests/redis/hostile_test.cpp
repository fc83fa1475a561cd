// The client and the stores over it against a server turned hostile: a reply trickled a
// byte at a time past the deadline, a bulk string or array announced at gigabytes and
// then streamed, a reply that grows past the limits piece by piece. Each exchange ends by
// its deadline and the process holds no more than the reply limits; and only the reply a
// command gives on success counts as one.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "base/context.h"
#include "base/text.h"
#include "nonce/redis_fixture.h"
#include "nonce/redis_store.h"
#include "redis/client.h"
#include "redis/sentinel.h"
#include "revocation/redis_store.h"

namespace vek::redis {
namespace {

using namespace std::chrono_literals;
using testing::FakeRedis;

// The process's resident set in KiB, from /proc/self/status.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// The replies that grow past the limits stream half a megabyte first, which even a loaded
// machine does well within the deadline; the slack is for a loaded machine too. Together
// they stay well under the 20 s of the trickle, which only the deadline ends.
constexpr auto kDeadline = 5s;
constexpr auto kSlack = 5s;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Answers every command with `hostile`.
std::unique_ptr<FakeRedis> startHostile(FakeRedis::Answer hostile) {
  auto fake = FakeRedis::Start([hostile](const FakeRedis::Command&) { return hostile; });
  EXPECT_TRUE(fake) << fake.error().Text();
  return fake ? std::move(*fake) : nullptr;
}

Options at(const FakeRedis& fake) {
  Options o;
  o.server = {"127.0.0.1", fake.Port()};
  return o;
}

struct Attack {
  std::string name;
  FakeRedis::Answer answer;
  std::string want;  // the error the command ends with
};

std::vector<Attack> attacks() {
  const std::string x100 = "$100\r\n" + std::string(100, 'x') + "\r\n";
  return {
      // 1,000 bytes at one every 20 ms: 20 s, each byte well within any per-read time-out.
      {"trickle",
       {.bytes = "$1000\r\n" + std::string(1000, 'x') + "\r\n", .trickle = 20ms},
       "context deadline exceeded"},
      {"3 GiB bulk string",
       {.bytes = "$3221225472\r\n", .filler = std::string(64 << 10, 'x')},
       "redis: bulk string of 3221225472 bytes over the reply's limit of 524288 bytes"},
      {"array of 2^31-1",
       {.bytes = "*2147483647\r\n", .filler = repeat(":1\r\n", 16 << 10)},
       "redis: array of 2147483647 elements over the reply's limit of 8192 elements and 524288 "
       "bytes"},
      // Each header within the limits; the reply grows past them.
      {"array of endless strings",
       {.bytes = "*8000\r\n", .filler = repeat(x100, 600)},
       "redis: bulk string of 100 bytes over the reply's limit of 524288 bytes"},
      {"endless status line",
       {.bytes = "+", .filler = std::string(64 << 10, 'x')},
       "redis: reply over the limit of 524288 bytes"},
  };
}

TEST(HostileServer, EveryCommandEndsByItsDeadlineHoldingNoMoreThanTheLimits) {
  for (const auto& attack : attacks()) {
    SCOPED_TRACE(attack.name);
    auto fake = startHostile(attack.answer);
    ASSERT_TRUE(fake);
    Client client(at(*fake));
    const long rss_before = rssKiB();
    const auto start = Clock::now();
    std::array<std::string_view, 1> ping{"PING"};
    auto r = client.Do(ping, start + kDeadline);
    const auto took = Clock::now() - start;
    const long grew = rssKiB() - rss_before;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), attack.want);
    // Before the bound, the trickle took 20 s and the 3 GiB string 3 GiB.
    EXPECT_LT(took, kDeadline + kSlack);
    EXPECT_LT(grew, 8 * 1024) << "KiB";
    // The connection is dropped, not pooled: the server sees it close.
    EXPECT_TRUE(fake->WaitClosed(1, 30s));
    std::cout << "[ measured ] " << attack.name << ": answered in " << ms(took) << " ms, RSS grew "
              << grew << " KiB\n";
  }
}

// The sentinels are asked over the same bounded connection, and a hostile one costs its
// share of the deadline, no more.
TEST(HostileServer, ASentinelIsAskedWithinTheSameBounds) {
  for (const auto& attack : attacks()) {
    SCOPED_TRACE(attack.name);
    auto fake = startHostile(attack.answer);
    ASSERT_TRUE(fake);
    const Endpoint sentinel{"127.0.0.1", fake->Port()};
    const long rss_before = rssKiB();
    const auto start = Clock::now();
    auto r = AskSentinels(std::span(&sentinel, 1), {.master = "vek"}, start + kDeadline);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "redis: no sentinel named the primary \"vek\": sentinel " +
                                    sentinel.Text() + ": " + attack.want);
    EXPECT_LT(took, kDeadline + kSlack);
    EXPECT_LT(rssKiB() - rss_before, 8 * 1024) << "KiB";
    EXPECT_TRUE(fake->WaitClosed(1, 30s));
  }
}

// The subscriber of the shared revocation set reads its messages through the same reader:
// a hostile message costs it the connection, which it dials again, and no memory.
TEST(HostileServer, TheRevocationSubscriberDropsAHostileMessageAndReconnects) {
  for (const auto& attack : attacks()) {
    SCOPED_TRACE(attack.name);
    auto fake = FakeRedis::Start([&](const FakeRedis::Command& cmd) {
      auto a = FakeRedis::Plausible(cmd);
      if (cmd.at(0) != "SUBSCRIBE") return a;
      // Confirmed, then the attack as the first message (trickled: the confirmation too).
      return FakeRedis::Answer{.bytes = a.bytes + attack.answer.bytes,
                               .trickle = attack.answer.trickle,
                               .filler = attack.answer.filler};
    });
    ASSERT_TRUE(fake) << fake.error().Text();
    const long rss_before = rssKiB();
    auto store = revocation::OpenRedisRevocationStore(
        {.URL = "redis://" + (*fake)->Addr(), .Timeout = 200ms});
    ASSERT_TRUE(store) << store.error().Text();
    // The connection counts as lost, and so does the next one: the subscriber dials again.
    EXPECT_TRUE((*fake)->WaitClosed(2, 30s));
    EXPECT_LT(rssKiB() - rss_before, 8 * 1024) << "KiB";
    (void)(*store)->Close();
  }
}

TEST(HostileServer, OnlyTheReplyOfSuccessCountsAsSuccess) {
  struct Case {
    std::string reply, want;  // a SET's reply; the check's error, "" for none
  };
  const Case cases[] = {
      {"+OK\r\n", ""},
      {"$-1\r\n", nonce::ErrReplayDetected.Text()},
      {":0\r\n", "nonce: redis SETNX: unexpected reply: integer 0 (want OK or nil)"},
      {":1\r\n", "nonce: redis SETNX: unexpected reply: integer 1 (want OK or nil)"},
      {"*0\r\n", "nonce: redis SETNX: unexpected reply: array of 0 (want OK or nil)"},
      {"+QUEUED\r\n", "nonce: redis SETNX: unexpected reply: status \"QUEUED\" (want OK or nil)"},
      {"$2\r\nOK\r\n", "nonce: redis SETNX: unexpected reply: string of 2 bytes (want OK or nil)"},
      {"-ERR out of memory\r\n", "nonce: redis SETNX: ERR out of memory"},
  };
  for (const auto& c : cases) {
    auto fake = FakeRedis::Start([&](const FakeRedis::Command& cmd) {
      if (cmd.at(0) == "SET") return FakeRedis::Answer{.bytes = c.reply};
      return FakeRedis::Plausible(cmd);
    });
    ASSERT_TRUE(fake);
    // A check time-out that a busy machine does not run out.
    auto store = nonce::NewRedisStore(
        Context::Background(),
        {.URL = "redis://" + (*fake)->Addr(), .TTL = 60s, .CheckTimeout = 10s});
    ASSERT_TRUE(store) << store.error().Text();
    const std::int64_t now = 1750000000;
    auto st = (*store)->Check({.jti = "inv:1", .now = now, .issued_at = now});
    EXPECT_EQ(st ? "" : st.error().Text(), c.want) << c.reply;
  }

  // The PING that proves the connection, and each step of a revocation.
  auto fake = FakeRedis::Start([](const FakeRedis::Command& cmd) {
    if (cmd.at(0) == "PING") return FakeRedis::Answer{.bytes = ":1\r\n"};
    if (cmd.at(0) == "SADD") return FakeRedis::Answer{.bytes = "+OK\r\n"};
    return FakeRedis::Plausible(cmd);
  });
  ASSERT_TRUE(fake);
  auto ping = nonce::NewRedisStore(Context::Background(),
                                   {.URL = "redis://" + (*fake)->Addr(), .TTL = 60s});
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().Text(), "nonce: redis ping: unexpected reply: integer 1 (want PONG)");
  auto store =
      revocation::OpenRedisRevocationStore({.URL = "redis://" + (*fake)->Addr(), .Timeout = 10s});
  ASSERT_TRUE(store && (*store)->WaitLoaded(30s));
  auto revoked = (*store)->Revoke(5);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().Text(),
            "revocation: redis SADD: unexpected reply: status \"OK\" (want integer)");
  EXPECT_FALSE((*store)->IsRevoked(5));
}

}  // namespace
}  // namespace vek::redis
