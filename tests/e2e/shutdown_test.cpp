// Shutdown under load and at its deadline: every request the server took gets a whole
// answer before a clean exit; a request that outlives the 30 s deadline fails the shutdown.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/encoding.h"
#include "e2e/chains.h"
#include "e2e/fault_support.h"
#include "e2e/harness.h"
#include "nonce/redis_fixture.h"

namespace vek::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The jti of the invocation in a verify request's bytes ("" if there is none).
std::string JtiOf(const std::string& request) {
  const std::string key = "\"invocation\":\"";
  auto start = request.find(key);
  if (start == std::string::npos) return "";
  start += key.size();
  std::string_view jws(request.data() + start, request.find('"', start) - start);
  auto first = jws.find('.');
  auto payload = encoding::Base64URLDecode(jws.substr(first + 1, jws.rfind('.') - first - 1));
  if (!payload) return "";
  const std::string jti_key = "\"jti\":\"";
  auto at = payload->find(jti_key);
  if (at == std::string::npos) return "";
  at += jti_key.size();
  return payload->substr(at, payload->find('"', at) - at);
}

TEST(Shutdown, SigtermUnderLoadAnswersEveryAcceptedRequest) {
  // The replay record in Redis witnesses which requests the service took: a valid chain's
  // jti is recorded just before its answer is written, and the record outlives the process.
  auto redis = vek::testing::RedisServer::Start();
  ASSERT_TRUE(redis) << redis.error().Text();
  auto s =
      StartService(Unlimited({{"NONCE_STORE_BACKEND", "redis"}, {"REDIS_URL", (*redis)->URL()}}));
  BodyMint chain(2);
  auto recorded = [&](const std::string& jti) {
    auto r = (*redis)->Command({"EXISTS", "vek:nonce:" + jti});
    EXPECT_TRUE(r) << r.error().Text();
    return r && *r == "1";
  };
  std::string first = RequestBytes("POST", "/verify", chain.Next());
  ASSERT_EQ(Conn(s.port).RoundTrip(first, 5s).response.status, 200);
  ASSERT_TRUE(recorded(JtiOf(first)));  // the witness works

  constexpr int kConnections = 32;
  LoadDriver load(
      s.port, kConnections, [&] { return RequestBytes("POST", "/verify", chain.Next()); }, 10s);
  ASSERT_TRUE(load.WaitFor(
      [](const LoadDriver::Sample& x) { return x.outcome == Conn::Outcome::kAnswered; }, 101));
  auto signalled = Clock::now();
  s.proc->Signal(SIGTERM);
  auto status = s.proc->Wait(40s);
  auto exited = Clock::now();
  // The clients meet the closed port.
  EXPECT_TRUE(load.WaitFor(
      [](const LoadDriver::Sample& x) { return x.outcome == Conn::Outcome::kRefused; }, 1));
  load.Stop();

  ASSERT_EQ(status, 0) << s.proc->Stdout();
  std::string out = s.proc->Stdout();
  EXPECT_NE(out.find("msg=\"vek-verify shut down cleanly\""), std::string::npos) << out;

  std::map<Conn::Outcome, int> outcomes;
  int answered_after_signal = 0;
  for (const auto& x : load.Samples()) {
    ++outcomes[x.outcome];
    if (x.outcome == Conn::Outcome::kNoAnswer) {
      // Sent, but nothing came back: the service must never have taken it.
      std::string jti = JtiOf(x.request);
      ASSERT_FALSE(jti.empty());
      EXPECT_FALSE(recorded(jti)) << "a request the service verified went unanswered";
    }
    if (x.outcome != Conn::Outcome::kAnswered) continue;
    EXPECT_EQ(x.status, 200);
    EXPECT_EQ(x.body.rfind("{\"valid\":true", 0), 0u) << x.body;
    if (x.start + x.elapsed > signalled) ++answered_after_signal;
  }
  EXPECT_EQ(outcomes[Conn::Outcome::kTruncated], 0);
  EXPECT_EQ(outcomes[Conn::Outcome::kTimeout], 0);
  EXPECT_GT(outcomes[Conn::Outcome::kAnswered], 100);
  EXPECT_GT(answered_after_signal, 0);
  EXPECT_GT(outcomes[Conn::Outcome::kRefused], 0);  // the listener is gone
  std::cout << "[ measured ] SIGTERM under load (" << kConnections
            << " connections): " << outcomes[Conn::Outcome::kAnswered] << " answered ("
            << answered_after_signal << " finishing after the signal), "
            << outcomes[Conn::Outcome::kNoAnswer]
            << " sent but never taken (none on the replay record), "
            << outcomes[Conn::Outcome::kRefused] << " refused connects, 0 truncated; exit 0 after "
            << Ms(exited - signalled) << " ms\n";
}

TEST(Shutdown, RequestRunningPastTheDeadlineFailsTheShutdown) {
  // Three receipts anchored by an authority that never answers: 3 x 15 s in the handler.
  BlackHole tsa;
  std::string dir = ::testing::TempDir() + "/vek-shutdown-" + std::to_string(::getpid());
  fs::remove_all(dir);
  auto s = StartService({{"STORE_DIR", dir}, {"TSA_URL", tsa.URL("/tsa")}});
  BodyMint chain(3);
  Conn busy(s.port);
  ASSERT_TRUE(busy.Send(RequestBytes("POST", "/verify", chain.Next())));
  ASSERT_TRUE(tsa.WaitAccepted(1, 10s));

  auto signalled = Clock::now();
  s.proc->Signal(SIGTERM);
  ASSERT_TRUE(s.proc->WaitForOutput("shutdown signal received", 5s));
  // The listener is closed at once; a second signal is absorbed by the drain.
  bool closed = false;
  for (auto deadline = Clock::now() + 10s; !closed && Clock::now() < deadline;) {
    closed = !Conn(s.port).Connected();
    if (!closed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(closed);
  s.proc->Signal(SIGTERM);

  auto status = s.proc->Wait(45s);
  double took_ms = Ms(Clock::now() - signalled);
  ASSERT_EQ(status, 1) << s.proc->Stdout();
  std::string out = s.proc->Stdout();
  EXPECT_NE(out.find("level=ERROR msg=\"graceful shutdown failed\" error=\"context deadline "
                     "exceeded\""),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("shut down cleanly"), std::string::npos);
  EXPECT_GT(took_ms, 29500);
  // Well before the 45 s the handler would take if the deadline did not end the wait.
  EXPECT_LT(took_ms, 40000);
  // The request never got an answer, and nothing partial of one either.
  EXPECT_EQ(busy.Read(2s).outcome, Conn::Outcome::kNoAnswer);
  EXPECT_GE(tsa.Accepted(), 2);  // the handler had moved on to the next receipt
  std::cout << "[ measured ] request past the deadline: exit 1 with \"graceful shutdown "
               "failed\" "
            << took_ms << " ms after SIGTERM\n";
}

}  // namespace
}  // namespace vek::e2e
