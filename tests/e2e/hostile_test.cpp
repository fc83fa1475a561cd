// Hostile clients against the running binary: slowloris headers, slow bodies, ten thousand
// idle keep-alive connections, one host taking every connection, oversized and ambiguous
// request heads, pipelining, and clients that leave while their request is being verified.
// Other clients must be served throughout, and nothing a client leaves behind may stay in
// the process.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>

#include "e2e/chains.h"
#include "e2e/fault_support.h"
#include "e2e/harness.h"

namespace vek::e2e {
namespace {

using namespace std::chrono_literals;

// Waits until the service's descriptors pass `until` (what it had before the clients
// came, say), polling /proc.
bool WaitForFdsWhere(int pid, const std::function<bool(long)>& until,
                     std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!until(ReadProcStats(pid).fds)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}
bool WaitForFds(int pid, long fds, std::chrono::milliseconds timeout) {
  return WaitForFdsWhere(
      pid, [fds](long n) { return n == fds; }, timeout);
}

// Opens `per_address` connections from each of `addresses` loopback addresses (127.0.0.2
// on) and sends `bytes` on each; with `answered`, reads the answer too (a connection the
// service closes at once is closed here as well). The descriptors of those kept.
std::vector<int> OpenFrom(int port, int addresses, int per_address, const std::string& bytes,
                          bool answered) {
  std::vector<int> kept;
  for (int a = 0; a < addresses; ++a) {
    const std::string from = "127.0.0." + std::to_string(2 + a);
    for (int i = 0; i < per_address; ++i) {
      const int fd = ConnectLoopbackFrom(port, from);
      if (fd < 0) continue;
      if (!SendAll(fd, bytes) || (answered && !ReadResponseOn(fd, 5s))) {
        ::close(fd);
        continue;
      }
      kept.push_back(fd);
    }
  }
  return kept;
}

// Posts fresh valid bundles, each on a connection of its own, and counts the valid verdicts.
int ValidAnswers(int port, BodyMint& chain, int n) {
  int valid = 0;
  for (int i = 0; i < n; ++i) {
    auto r = Http(port, "POST", "/verify", chain.Next());
    valid += r && r->status == 200 && r->body.rfind("{\"valid\":true", 0) == 0;
  }
  return valid;
}

TEST(HostileClients, SlowlorisConnectionsAreCutWhileOthersAreServed) {
  constexpr int kSlow = 500;
  RaiseFdLimit(kSlow + 256);
  auto s = StartService(Unlimited());
  BodyMint chain(1);
  {  // warm: handler threads started, first-use costs paid
    LoadDriver warm(s.port, 4, [&] { return RequestBytes("POST", "/verify", chain.Next()); });
    warm.WaitFor([](const LoadDriver::Sample& x) { return x.status == 200; }, 20);
  }
  HealthProbe probe(s.port, 50ms);
  // Ordinary clients at an ordinary pace (a saturated service would hide what the slow
  // connections cost).
  LoadDriver load(
      s.port, 4, [&] { return RequestBytes("POST", "/verify", chain.Next()); }, 5s, 10ms);

  // Each connection sends its head one byte a second, never finishing it.
  const std::string head =
      "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(64, 'a');
  struct Slow {
    std::unique_ptr<Conn> conn;
    Clock::time_point opened;
    std::optional<double> cut_after_ms;
    std::size_t received = 0;
  };
  std::vector<Slow> slow(kSlow);
  for (auto& c : slow) {
    c.conn = std::make_unique<Conn>(s.port);
    ASSERT_TRUE(c.conn->Connected());
    c.opened = Clock::now();
    ::fcntl(c.conn->Fd(), F_SETFL, ::fcntl(c.conn->Fd(), F_GETFL) | O_NONBLOCK);
  }
  auto start = Clock::now();
  std::size_t next_byte = 0;
  int open = kSlow;
  while (open > 0 && Clock::now() - start < 12s) {
    auto tick_end = Clock::now() + 1s;
    for (auto& c : slow) {
      if (!c.cut_after_ms) {
        (void)::send(c.conn->Fd(), &head[next_byte % head.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    ++next_byte;
    while (open > 0 && Clock::now() < tick_end) {
      std::vector<pollfd> fds;
      std::vector<Slow*> who;
      for (auto& c : slow) {
        if (c.cut_after_ms) continue;
        fds.push_back({c.conn->Fd(), POLLIN, 0});
        who.push_back(&c);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tick_end - Clock::now());
      if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
        continue;
      }
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n > 0) {
          who[i]->received += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        who[i]->cut_after_ms = Ms(Clock::now() - who[i]->opened);
        --open;
      }
    }
  }
  load.Stop();
  auto health = probe.Stop();

  std::vector<double> cut;
  std::size_t answered_bytes = 0;
  for (const auto& c : slow) {
    ASSERT_TRUE(c.cut_after_ms) << "a slow connection is still open after 12 s";
    cut.push_back(*c.cut_after_ms);
    answered_bytes += c.received;
  }
  std::sort(cut.begin(), cut.end());
  EXPECT_GT(cut.front(), 4900);
  // Cut at the 5 s head time-out, well before the 12 s this loop waits for it.
  EXPECT_LT(cut.back(), 11000);
  EXPECT_EQ(answered_bytes, 0u) << "an unfinished head got an answer";

  auto samples = load.Samples();
  std::vector<double> verify_ms;
  for (const auto& x : samples) {
    ASSERT_EQ(x.outcome, Conn::Outcome::kAnswered) << OutcomeName(x.outcome);
    EXPECT_EQ(x.status, 200);
    EXPECT_EQ(x.body.rfind("{\"valid\":true", 0), 0u) << x.body;
    verify_ms.push_back(Ms(x.elapsed));
  }
  EXPECT_GT(samples.size(), 100u);
  ExpectQuick(verify_ms, kProbeBoundMs, "verify requests");
  EXPECT_EQ(health.failures, 0);
  ExpectQuick(health.ms, kProbeBoundMs, "/healthz");
  std::cout << "[ measured ] slowloris: " << kSlow << " connections cut after " << cut.front()
            << " to " << cut.back() << " ms; meanwhile " << samples.size()
            << " verify requests (95% within " << Quantile(verify_ms, 0.95) << " ms, longest "
            << Quantile(verify_ms, 1) << " ms) and " << health.probes
            << " /healthz probes (95% within " << health.p95_ms << " ms, max " << health.max_ms
            << " ms, " << health.max_at_ms << " ms in)\n";
}

// Clients at four addresses send request heads that announce a 100 kB body and never send
// it. The body is waited for on the event loop, so they hold no handler thread; each
// address has at most MAX_INFLIGHT_PER_IP (64) of them in progress and is answered 429
// beyond. A legitimate client at another address is served throughout.
TEST(HostileClients, SlowBodiesHoldNoHandlerThreads) {
  constexpr int kAddresses = 4, kPerAddress = 300, kInFlight = 64, kLegit = 100;
  RaiseFdLimit(kAddresses * kPerAddress + 512);
  auto s = StartService(Unlimited());
  const int pid = s.proc->pid();
  BodyMint chain(1);
  ASSERT_EQ(ValidAnswers(s.port, chain, 3), 3);
  const ProcStats baseline = SettledProcStats(pid);

  const std::vector<int> held =
      OpenFrom(s.port, kAddresses, kPerAddress,
               "POST /verify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n", false);
  ASSERT_EQ(held.size(), static_cast<std::size_t>(kAddresses * kPerAddress));
  const int valid = ValidAnswers(s.port, chain, kLegit);
  const ProcStats during = ReadProcStats(pid);

  // The attackers' answers: a 429 for each request beyond the cap, nothing yet for the
  // others (they wait for their body until the read limit, 10 s after their head).
  const int expected_refused = kAddresses * (kPerAddress - kInFlight);
  int refused = 0, other = 0;
  std::vector<bool> answered(held.size(), false);
  const auto deadline = Clock::now() + 8s;
  while (refused + other < expected_refused && Clock::now() < deadline) {
    std::vector<pollfd> fds;
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (!answered[i]) fds.push_back({held[i], POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      const auto i =
          static_cast<std::size_t>(std::find(held.begin(), held.end(), p.fd) - held.begin());
      answered[i] = true;
      auto r = ReadResponseOn(p.fd, 1s);
      (r && r->status == 429 ? refused : other)++;
    }
  }
  for (int fd : held) ::close(fd);
  std::cout << "[ measured ] " << held.size() << " slow bodies from " << kAddresses
            << " addresses: threads " << baseline.threads << " -> " << during.threads << "; RSS "
            << baseline.rss_kb << " -> " << during.rss_kb << " kB; fds " << baseline.fds << " -> "
            << during.fds << "; " << refused << " answered 429 at once, " << other
            << " other answers; a legitimate client: " << valid << " of " << kLegit
            << " valid verdicts\n";
  EXPECT_EQ(valid, kLegit);
  EXPECT_LE(during.threads, baseline.threads + 8);
  EXPECT_LT(during.rss_kb, baseline.rss_kb + 64 * kMiB);
  EXPECT_EQ(refused, expected_refused);
  EXPECT_EQ(other, 0);
}

// Eight addresses of one host open every connection they can, first idle keep-alive ones,
// then ones whose request waits for its body. Each address holds at most
// MAX_CONNECTIONS_PER_IP; at MAX_CONNECTIONS the connection idle longest gives way to a
// newcomer, so a legitimate client is served; with every connection busy, the probes still
// get through on the slots kept for them, and other requests are told the service is busy.
TEST(HostileClients, OneHostCannotTakeEveryConnection) {
  constexpr int kCap = 400, kAddresses = 8, kAttempts = 150, kLegit = 50;
  RaiseFdLimit(kAddresses * kAttempts + 512);
  auto s = StartService(
      Unlimited({{"MAX_CONNECTIONS", std::to_string(kCap)}, {"MAX_CONNECTIONS_PER_IP", "100"}}));
  const int pid = s.proc->pid();
  BodyMint chain(1);
  ASSERT_EQ(ValidAnswers(s.port, chain, 3), 3);
  const ProcStats baseline = SettledProcStats(pid);

  std::vector<int> idle =
      OpenFrom(s.port, kAddresses, kAttempts, RequestBytes("GET", "/healthz"), true);
  const ProcStats full = ReadProcStats(pid);
  const int served_when_idle = ValidAnswers(s.port, chain, kLegit);
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(WaitForFds(pid, baseline.fds, 10s)) << ReadProcStats(pid).fds;

  // Each one's 100 Continue says the service has its head and waits for its body (until
  // the read limit, 10 s on): none of them is idle.
  std::vector<int> busy =
      OpenFrom(s.port, kAddresses, 60,
               "POST /verify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n"
               "Expect: 100-continue\r\n\r\n",
               true);
  const ProcStats mid_body = ReadProcStats(pid);
  EXPECT_GE(mid_body.fds, baseline.fds + kCap - 8);  // every ordinary slot; 8 stay for probes
  auto refused_verify = Http(s.port, "POST", "/verify", chain.Next());
  int probes_ok = 0;
  for (int i = 0; i < 20; ++i) {
    const long before = ReadProcStats(pid).fds;
    auto r = Http(s.port, "GET", "/healthz");
    probes_ok += r && r->status == 200;
    // The slot is free again once the service has closed the probe's connection.
    ASSERT_TRUE(WaitForFdsWhere(
        pid, [&](long n) { return n <= before; }, 5s));
  }
  for (int fd : busy) ::close(fd);
  std::cout << "[ measured ] " << kAddresses << " addresses opening " << kAttempts
            << " connections each, MAX_CONNECTIONS " << kCap << ": fds " << baseline.fds << " -> "
            << full.fds << " (idle), " << mid_body.fds << " (waiting for bodies); RSS "
            << baseline.rss_kb << " -> " << full.rss_kb
            << " kB; a legitimate client: " << served_when_idle << " of " << kLegit
            << " valid verdicts among idle ones, " << probes_ok
            << " of 20 /healthz with every slot busy, /verify then "
            << (refused_verify ? refused_verify->status : 0) << "\n";
  EXPECT_LE(full.fds, baseline.fds + kCap + 8);
  EXPECT_EQ(served_when_idle, kLegit);
  EXPECT_EQ(probes_ok, 20);
  ASSERT_TRUE(refused_verify);
  EXPECT_EQ(refused_verify->status, 503);
  EXPECT_EQ(refused_verify->Header("retry-after"), "1");
}

TEST(HostileClients, TenThousandIdleKeepAliveConnectionsStayCheap) {
  constexpr int kIdle = 10000;
  if (RaiseFdLimit(kIdle + 1000) < kIdle + 1000) {
    GTEST_SKIP() << "the hard limit on open files is below " << kIdle + 1000;
  }
  rlimit ours{};
  ::getrlimit(RLIMIT_NOFILE, &ours);
  // Started with the common default soft limit: the service must lift it to its hard limit.
  // One address opens them all: its own limit is lifted.
  auto s =
      StartServiceWithShell("ulimit -Sn 1024", Unlimited({{"MAX_CONNECTIONS_PER_IP", "1000000"}}));
  const int pid = s.proc->pid();
  EXPECT_EQ(SoftFdLimit(pid), static_cast<long>(ours.rlim_max));
  ASSERT_EQ(Http(s.port, "GET", "/healthz")->status, 200);
  ProcStats baseline = SettledProcStats(pid);

  // Opens them in batches, each with one answered request, and leaves them idle; checks
  // that the service still serves everyone; closes them. Three times, so that whatever a
  // round leaves behind adds up: the allocator keeps some of what the first round freed
  // (and new handler threads their stacks), but every round stays within the bound.
  const std::string req = RequestBytes("GET", "/healthz");
  struct Round {
    ProcStats loaded, closed;
    double opening_ms = 0;
    std::vector<double> lat;
  };
  auto hold = [&](Round& round) {
    std::vector<std::unique_ptr<Conn>> idle;
    idle.reserve(kIdle);
    auto opening = Clock::now();
    while (idle.size() < static_cast<std::size_t>(kIdle)) {
      std::size_t from = idle.size();
      for (int i = 0; i < 500 && idle.size() < static_cast<std::size_t>(kIdle); ++i) {
        idle.push_back(std::make_unique<Conn>(s.port));
        ASSERT_TRUE(idle.back()->Connected()) << "connection " << idle.size();
        ASSERT_TRUE(idle.back()->Send(req));
      }
      for (std::size_t i = from; i < idle.size(); ++i) {
        auto r = idle[i]->Read(10s);
        ASSERT_EQ(r.outcome, Conn::Outcome::kAnswered) << "connection " << i;
        ASSERT_EQ(r.response.status, 200);
        ASSERT_FALSE(r.server_closes);
      }
    }
    round.opening_ms = Ms(Clock::now() - opening);
    round.loaded = SettledProcStats(pid, kIdle);

    std::vector<double> lat;
    for (int i = 0; i < 50; ++i) {
      auto t = Clock::now();
      auto r = Http(s.port, "GET", "/healthz");
      lat.push_back(Ms(Clock::now() - t));
      ASSERT_TRUE(r && r->status == 200);
    }
    std::sort(lat.begin(), lat.end());
    round.lat = lat;
    Chain c = MintChain(2);
    auto v = Http(s.port, "POST", "/verify", c.Body());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->body, ValidVerdict(c));
    // The idle ones are still open and usable.
    auto again = idle[kIdle / 2]->RoundTrip(req, 5s);
    EXPECT_EQ(again.outcome, Conn::Outcome::kAnswered);
    idle.clear();
    EXPECT_TRUE(WaitForFds(pid, baseline.fds, 10s)) << ReadProcStats(pid).fds;
    round.closed = ReadProcStats(pid);
  };
  Round rounds[3];
  for (auto& round : rounds) {
    hold(round);
    if (HasFatalFailure()) return;
    double per_conn_kb = static_cast<double>(round.loaded.rss_kb - baseline.rss_kb) / kIdle;
    EXPECT_GE(round.loaded.fds, baseline.fds + kIdle);
    EXPECT_LT(per_conn_kb, 16.0) << "RSS " << baseline.rss_kb << " -> " << round.loaded.rss_kb;
    EXPECT_LT(round.loaded.threads, baseline.threads + kIdle / 10)
        << "idle connections hold threads";
    ExpectQuick(round.lat, kProbeBoundMs, "/healthz");
    std::cout << "[ measured ] " << kIdle << " idle keep-alive connections (opened in "
              << round.opening_ms << " ms): RSS " << baseline.rss_kb << " kB -> "
              << round.loaded.rss_kb << " kB (" << per_conn_kb << " kB each), after closing "
              << round.closed.rss_kb << " kB; threads " << baseline.threads << " -> "
              << round.loaded.threads << "; fds " << baseline.fds << " -> " << round.loaded.fds
              << " -> " << round.closed.fds << "; /healthz median " << Quantile(round.lat, 0.5)
              << " ms, 95% within " << Quantile(round.lat, 0.95) << " ms, max "
              << Quantile(round.lat, 1) << " ms\n";
  }
  EXPECT_FALSE(s.proc->Wait(0ms));
  EXPECT_EQ(s.proc->Stdout().find("accept error"), std::string::npos);
}

TEST(HostileClients, OversizedHeadAndAmbiguousFramingAreRefused) {
  auto s = StartService(Unlimited());
  const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a 1 MiB header line", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " +
                                  std::string(1 << 20, 'a') + "\r\n\r\n"},
      {"Content-Length, then Transfer-Encoding",
       "POST /verify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n" +
           smuggled},
      {"Transfer-Encoding, then Content-Length",
       "POST /verify HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "48\r\n\r\n0\r\n\r\n" +
           smuggled},
      {"Content-Length with an unknown coding",
       "POST /verify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "gzip\r\n\r\nhello" +
           smuggled},
      {"two different Content-Lengths",
       "POST /verify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nContent-Length: "
       "6\r\n\r\nhello!" +
           smuggled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(s.port);
    conn.Send(c.bytes);  // the server may stop reading before the end
    auto r = conn.Read(10s);
    ASSERT_EQ(r.outcome, Conn::Outcome::kAnswered) << OutcomeName(r.outcome);
    EXPECT_GE(r.response.status, 400);
    EXPECT_LT(r.response.status, 500);
    EXPECT_TRUE(r.server_closes);
    // Whatever followed the refused head is never taken for a request of its own.
    auto next = conn.Read(2s);
    EXPECT_EQ(next.outcome, Conn::Outcome::kNoAnswer) << OutcomeName(next.outcome);
    std::cout << "[ measured ] " << c.name << ": " << r.response.status << "\n";
  }
  EXPECT_EQ(Http(s.port, "GET", "/healthz")->status, 200);
}

TEST(HostileClients, PipelinedRequestsAreAnsweredInOrder) {
  auto s = StartService(Unlimited());
  // Answers that tell their requests apart: each valid chain names its own root.
  struct Expect {
    int status;
    std::string body;
  };
  std::string bytes;
  std::vector<Expect> expected;
  for (int i = 0; i < 24; ++i) {
    switch (i % 4) {
      case 0: {
        Chain c = MintChain(1 + i % 3);
        bytes += RequestBytes("POST", "/verify", c.Body());
        expected.push_back({200, ValidVerdict(c)});
        break;
      }
      case 1:
        bytes += RequestBytes("GET", "/healthz");
        expected.push_back({200, "{\"status\":\"ok\"}\n"});
        break;
      case 2:
        bytes += RequestBytes("GET", "/nowhere/" + std::to_string(i));
        expected.push_back({404, "404 page not found\n"});
        break;
      case 3:
        bytes += RequestBytes("POST", "/verify", "{\"receipts\": 7}");
        expected.push_back({400, ""});
        break;
    }
  }
  for (std::size_t piece : {bytes.size(), std::size_t{7}}) {
    SCOPED_TRACE(piece == 7 ? "dribbled in 7-byte pieces" : "in one write");
    // Requests have to be minted anew for the second round: a verified jti is spent.
    if (piece == 7) {
      bytes.clear();
      for (int i = 0; i < 24; ++i) {
        if (i % 4 == 0) {
          Chain c = MintChain(1 + i % 3);
          bytes += RequestBytes("POST", "/verify", c.Body());
          expected[static_cast<std::size_t>(i)].body = ValidVerdict(c);
        } else if (i % 4 == 1) {
          bytes += RequestBytes("GET", "/healthz");
        } else if (i % 4 == 2) {
          bytes += RequestBytes("GET", "/nowhere/" + std::to_string(i));
        } else {
          bytes += RequestBytes("POST", "/verify", "{\"receipts\": 7}");
        }
      }
    }
    Conn conn(s.port);
    for (std::size_t off = 0; off < bytes.size(); off += piece) {
      ASSERT_TRUE(conn.Send(std::string_view(bytes).substr(off, piece)));
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
      auto r = conn.Read(10s);
      ASSERT_EQ(r.outcome, Conn::Outcome::kAnswered) << "answer " << i;
      EXPECT_EQ(r.response.status, expected[i].status) << "answer " << i;
      if (!expected[i].body.empty()) {
        EXPECT_EQ(r.response.body, expected[i].body) << "answer " << i;
      }
      EXPECT_FALSE(r.server_closes) << "answer " << i;
    }
  }
}

TEST(HostileClients, ClientsThatLeaveMidVerificationCostNothingAfterwards) {
  RaiseFdLimit(2048);
  // All from one address, and all meant to reach a handler.
  auto s = StartService(Unlimited({{"MAX_INFLIGHT_PER_IP", "1000000"}}));
  const int pid = s.proc->pid();
  // The deepest chain allowed, so that a request spends a while in verification.
  BodyMint deep(16);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Http(s.port, "POST", "/verify", deep.Next())->status, 200);
  }
  ProcStats baseline = SettledProcStats(pid);

  constexpr int kRounds = 6, kClients = 200;
  std::vector<ProcStats> rounds;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < kClients; ++i) {
      conns.push_back(std::make_unique<Conn>(s.port));
      ASSERT_TRUE(conns.back()->Connected());
      ASSERT_TRUE(conns.back()->Send(RequestBytes("POST", "/verify", deep.Next())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + round));
    for (int i = 0; i < kClients; ++i) {
      if (i % 2 == 0) {
        conns[static_cast<std::size_t>(i)]->Reset();
      } else {
        conns[static_cast<std::size_t>(i)]->Close();
      }
    }
    ASSERT_TRUE(WaitForFds(pid, baseline.fds, 20s))
        << "round " << round << ": " << ReadProcStats(pid).fds << " fds";
    rounds.push_back(ReadProcStats(pid));
  }
  // Threads: the handler pool keeps idle workers for a minute and grows to the peak
  // concurrency seen; later rounds reuse them instead of adding more.
  EXPECT_LE(rounds.back().threads, baseline.threads + kClients);
  EXPECT_LE(rounds.back().threads, rounds[kRounds - 2].threads + 10);
  EXPECT_LT(rounds.back().rss_kb, rounds[1].rss_kb + 8 * 1024);
  auto r = Http(s.port, "POST", "/verify", deep.Next());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.rfind("{\"valid\":true", 0), 0u) << r->body;
  EXPECT_EQ(s.proc->Stdout().find("handler failed"), std::string::npos);
  std::cout << "[ measured ] " << kRounds << " rounds of " << kClients
            << " clients leaving mid-request: fds " << baseline.fds << " after each round; threads "
            << baseline.threads;
  for (const auto& x : rounds) std::cout << " -> " << x.threads;
  std::cout << "; RSS " << baseline.rss_kb;
  for (const auto& x : rounds) std::cout << " -> " << x.rss_kb;
  std::cout << " kB\n";
}

}  // namespace
}  // namespace vek::e2e
