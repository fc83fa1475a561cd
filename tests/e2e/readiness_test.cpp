// Readiness, the replay record's state and what is logged about Redis, end to end: the
// service on a primary with two replicas and three sentinels, with REDIS_MIN_REPLICAS=1 and
// decision records on. Every Redis stopped, then brought back, then the primary killed: at
// each step /readyz, the metrics and the log records say what happened, once, and readiness
// comes back without a request to bring it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/text.h"
#include "e2e/fault_support.h"
#include "nonce/redis_fixture.h"

namespace vek::e2e {
namespace {

using namespace std::chrono_literals;
using vek::testing::SentinelCluster;

constexpr std::string_view kReady = "{\"status\":\"ready\"}\n";
constexpr std::string_view kUnavailable =
    "{\"reason\":\"replay_record_unavailable\",\"status\":\"not_ready\"}\n";

// Polls `pred` until it holds or `limit` has passed.
template <class Pred>
bool PollUntil(Pred pred, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string ReadyzAnswer(int port) {
  auto r = Http(port, "GET", "/readyz");
  return r ? text::Cat(r->status, " ", r->body) : "no answer";
}

// The value of one series in the service's exposition; nullopt when absent.
std::optional<double> MetricValue(int metrics_port, const std::string& series) {
  auto r = Http(metrics_port, "GET", "/metrics");
  if (!r) return std::nullopt;
  const std::string text = "\n" + r->body;
  auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + at + series.size() + 2, nullptr);
}

std::string BackendStateOf(int metrics_port) {
  for (const char* s : {"ok", "no_primary", "unreachable", "replicas_short", "refused"}) {
    if (MetricValue(metrics_port, text::Cat("vek_nonce_backend_state{state=\"", s, "\"}")) == 1) {
      return s;
    }
  }
  return "none";
}

// How many records of standard output contain `needle`.
std::size_t RecordCount(Process& p, const std::string& needle) {
  std::size_t n = 0;
  const std::string out = p.Stdout();
  for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

TEST(ReplayRecordReadiness, RedisDownAndBackThenAFailover) {
  auto cluster = SentinelCluster::Start();
  ASSERT_TRUE(cluster) << cluster.error().Text();
  auto& c = **cluster;
  const int first_primary = c.Server(0).Port();
  const int mport = FreePort();
  auto s = StartService(Unlimited({{"NONCE_STORE_BACKEND", "redis"},
                                   {"REDIS_SENTINELS", c.SentinelList()},
                                   {"REDIS_SENTINEL_MASTER", c.Master()},
                                   {"REDIS_MIN_REPLICAS", "1"},
                                   {"METRICS_ADDR", "127.0.0.1:" + std::to_string(mport)},
                                   {"LOG_DECISIONS", "true"}}));
  Process& p = *s.proc;
  BodyMint mint(1);
  const std::string client = "client=replay_record";

  // Ready, and said so: the primary the sentinels named, no warning about the replicas.
  EXPECT_EQ(ReadyzAnswer(s.port), text::Cat("200 ", kReady));
  EXPECT_EQ(Http(s.port, "POST", "/verify", mint.Next())->status, 200);
  EXPECT_EQ(BackendStateOf(mport), "ok");
  EXPECT_TRUE(p.WaitForOutput(text::Cat("msg=\"redis: primary named by the sentinels\" ", client,
                                        " addr=127.0.0.1:", first_primary),
                              5s))
      << p.Stdout();
  EXPECT_EQ(RecordCount(p, "REDIS_MIN_REPLICAS is not below"), 0u);
  EXPECT_TRUE(p.WaitForOutput("msg=decision route=/verify code=OK ", 5s));

  // Every Redis stopped: one request is refused, and without further requests the record
  // turns unavailable and the service not ready; each said once.
  for (std::size_t i = 0; i < c.Servers(); ++i) ASSERT_TRUE(c.Server(i).Stop());
  auto refused = Http(s.port, "POST", "/verify", mint.Next());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_NE(refused->body.find("\"error\":\"NONCE_STORE_EXHAUSTED\""), std::string::npos);
  ASSERT_TRUE(
      PollUntil([&] { return ReadyzAnswer(s.port) == text::Cat("503 ", kUnavailable); }, 15s))
      << ReadyzAnswer(s.port) << "\n"
      << p.Stdout();
  const std::string down = BackendStateOf(mport);
  EXPECT_TRUE(down == "unreachable" || down == "no_primary") << down;
  EXPECT_EQ(
      MetricValue(mport,
                  "vek_verify_outcomes_total{route=\"/verify\",code=\"NONCE_STORE_EXHAUSTED\"}"),
      1);
  EXPECT_TRUE(p.WaitForOutput("level=WARN msg=\"replay record refusing\" reason=", 5s));
  EXPECT_TRUE(p.WaitForOutput(
      "level=ERROR msg=\"replay record unavailable, not ready\" reason=" + down, 5s))
      << p.Stdout();
  EXPECT_TRUE(p.WaitForOutput(text::Cat("level=WARN msg=\"redis: server lost\" ", client,
                                        " addr=127.0.0.1:", first_primary),
                              5s));
  EXPECT_TRUE(p.WaitForOutput("msg=decision route=/verify code=NONCE_STORE_EXHAUSTED ", 5s));
  EXPECT_EQ(RecordCount(p, "msg=\"replay record unavailable, not ready\""), 1u);
  EXPECT_EQ(RecordCount(p, "msg=\"redis: server lost\""), 1u);

  // Brought back, the primary first: ready again with no request sent meanwhile.
  for (std::size_t i = 0; i < c.Servers(); ++i) ASSERT_TRUE(c.Server(i).Restart());
  ASSERT_TRUE(PollUntil([&] { return ReadyzAnswer(s.port) == text::Cat("200 ", kReady); }, 60s))
      << ReadyzAnswer(s.port) << "\n"
      << p.Stdout();
  EXPECT_EQ(BackendStateOf(mport), "ok");
  EXPECT_TRUE(p.WaitForOutput("level=INFO msg=\"replay record available again\" refused=", 5s));
  EXPECT_TRUE(p.WaitForOutput(text::Cat("level=INFO msg=\"redis: server reachable again\" ", client,
                                        " addr=127.0.0.1:", first_primary),
                              5s))
      << p.Stdout();
  EXPECT_EQ(Http(s.port, "POST", "/verify", mint.Next())->status, 200);

  // The primary killed: the sentinels promote a replica, the service follows it, says so
  // once and counts it, and is ready on the new primary.
  ASSERT_TRUE(c.Server(0).WaitForReplicas(2, 20s));
  ASSERT_TRUE(c.WaitSettled(first_primary, 2, 30s));
  ASSERT_TRUE(c.Server(0).Kill());
  ASSERT_TRUE(
      PollUntil([&] { return Http(s.port, "POST", "/verify", mint.Next())->status == 200; }, 30s))
      << p.Stdout();
  const int new_primary = c.PrimaryPort().value_or(first_primary);
  EXPECT_NE(new_primary, first_primary);
  ASSERT_TRUE(PollUntil([&] { return ReadyzAnswer(s.port) == text::Cat("200 ", kReady); }, 10s));
  EXPECT_EQ(BackendStateOf(mport), "ok");
  EXPECT_TRUE(p.WaitForOutput(
      text::Cat("level=INFO msg=\"redis: primary switched\" ", client,
                " addr=127.0.0.1:", new_primary, " previous=127.0.0.1:", first_primary),
      5s))
      << p.Stdout();
  EXPECT_EQ(RecordCount(p, "msg=\"redis: primary switched\""), 1u);
  EXPECT_EQ(MetricValue(mport, "vek_redis_primary_switches_total{client=\"replay_record\"}"), 1);
}

// With REDIS_MIN_REPLICAS at the number of replicas there are, losing one refuses every new
// invocation: the service says so at start, with what the sentinels report.
TEST(ReplayRecordReadiness, MinReplicasNotBelowTheReplicasIsWarnedAboutAtStart) {
  auto cluster = SentinelCluster::Start({.replicas = 1});
  ASSERT_TRUE(cluster) << cluster.error().Text();
  auto& c = **cluster;
  for (auto [min_replicas, warned] : {std::pair{"1", true}, std::pair{"0", false}}) {
    auto s = StartService(Unlimited({{"NONCE_STORE_BACKEND", "redis"},
                                     {"REDIS_SENTINELS", c.SentinelList()},
                                     {"REDIS_SENTINEL_MASTER", c.Master()},
                                     {"REDIS_MIN_REPLICAS", min_replicas}}));
    EXPECT_EQ(s.proc->Stdout().find(
                  "level=WARN msg=\"REDIS_MIN_REPLICAS is not below the replicas the sentinels "
                  "report: with one of them lost or promoted, every new invocation is refused\" "
                  "min_replicas=1 replicas=1\n") != std::string::npos,
              warned)
        << s.proc->Stdout();
  }
}

}  // namespace
}  // namespace vek::e2e
