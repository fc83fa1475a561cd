// The replay record on a Redis primary with two replicas, watched by three sentinels, with
// REDIS_MIN_REPLICAS=1, under load: while no replica acknowledges, new invocations are
// refused; when the primary is killed, the service answers 503 until the sentinels have
// promoted a replica and then 200 again without a restart, and every invocation it had
// answered 200 is refused as a replay afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>

#include "e2e/fault_support.h"
#include "nonce/redis_fixture.h"

namespace vek::e2e {
namespace {

using namespace std::chrono_literals;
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
  const auto frozen = Clock::now();
  std::this_thread::sleep_for(1500ms);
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
    // Begun once the replicas were surely stopped, answered before they went on.
    if (a.start >= frozen + 50ms && a.end <= thawed) {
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
            << refused << " x 503; replicas frozen 1.5 s: " << refused_frozen << " of " << in_frozen
            << " refused; primary killed: last 503 " << refusing_ms << " ms after the kill, "
            << "first 200 again " << Ms(first_accept_after_kill - killed) << " ms after it; "
            << replays.load() << " of " << again.size() << " accepted invocations refused as "
            << "replays when sent again\n";
}

}  // namespace
}  // namespace vek::e2e
