// Hostile clients against the running binary, each trying to make the service hold
// something without bound: memory through chunk framing, request heads and the read buffers
// they leave, connections on either listener, and handler threads kept waiting on a slow
// outside server. The service's resident memory (VmRSS) and descriptors are held to a bound
// throughout, and probes stay fast.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "e2e/chains.h"
#include "e2e/fault_support.h"
#include "e2e/harness.h"

namespace vek::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kBusyBody =
    "{\"detail\":\"Every request handler is busy. Retry after 1 second.\",\"error\":"
    "\"SERVER_BUSY\"}\n";

// The highest VmRSS of a process, sampled every 10 ms while it runs.
class RssWatch {
 public:
  explicit RssWatch(int pid) {
    thread_ = std::thread([this, pid] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), ReadProcStats(pid).rss_kb);
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~RssWatch() { Stop(); }
  long Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// Sends `head` and then `size` bytes of `fill` from another thread (until the server
// stops taking them), and reads everything the server sends until it closes.
struct Flood {
  std::optional<Response> answer;  // the first response
  std::string after;               // whatever came after it
  bool closed = false;             // the server closed the connection
  std::size_t sent = 0;
};
Flood SendFlood(int port, const std::string& head, char fill, std::size_t size) {
  Flood f;
  const int fd = ConnectLoopback(port);
  if (fd < 0) return f;
  std::thread sender([&] {
    auto sendAll = [&](std::string_view b) {
      while (!b.empty()) {
        const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        b.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    };
    if (!sendAll(head)) return;
    const std::string piece(1 << 20, fill);
    while (f.sent < size && sendAll(piece)) f.sent += piece.size();
  });
  std::string received;
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      f.closed = true;
      break;
    }
    received.append(buf, static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);  // ends a send still blocked
  sender.join();
  ::close(fd);
  f.answer = ParseHead(received);
  if (f.answer) {
    const std::size_t end = received.find("\r\n\r\n") + 4;
    const std::size_t len = std::stoul("0" + f.answer->Header("content-length"));
    f.answer->body = received.substr(end, len);
    f.after = received.substr(std::min(received.size(), end + len));
  }
  return f;
}

// Chunk framing the parser cannot take in 64 KiB: the request is refused with 400 (or,
// when its answer has gone out already, the connection closed), and nothing of it is held
// in memory, however much the client sends.
TEST(HostileBounds, ChunkFramingIsRefusedWithoutHoldingIt) {
  auto s = StartService(Unlimited());
  const int pid = s.proc->pid();
  BodyMint chain(1);
  ASSERT_EQ(Http(s.port, "POST", "/verify", chain.Next())->status, 200);
  const ProcStats baseline = SettledProcStats(pid);

  const std::string chunked = " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    char fill;
    std::size_t size;
    int status;  // 0: 400, or 200 and then a close
  } cases[] = {
      {"100 MB chunk extension", "POST /verify" + chunked + "1;ext=", 'a', 100u << 20, 400},
      {"50 MB trailer", "POST /verify" + chunked + "1\r\nx\r\n0\r\nX-Trailer: ", 'a', 50u << 20,
       400},
      {"50 MB of leading zeros in a chunk size", "POST /verify" + chunked, '0', 50u << 20, 400},
      // Refused before the probe is answered when the extension is there in time, else
      // answered and then closed.
      {"100 MB chunk extension of a probe's unread body", "GET /healthz" + chunked + "1;ext=", 'a',
       100u << 20, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RssWatch watch(pid);
    Flood f = SendFlood(s.port, c.head, c.fill, c.size);
    const long peak = watch.Stop();
    ASSERT_TRUE(f.answer) << "no answer";
    if (c.status == 400 || f.answer->status != 200) {
      EXPECT_EQ(f.answer->status, 400) << f.answer->body;
      EXPECT_EQ(f.answer->Header("connection"), "close");
    }
    EXPECT_TRUE(f.closed);
    EXPECT_EQ(f.after, "") << "something after the answer";
    const ProcStats after = SettledProcStats(pid);
    EXPECT_LT(peak, baseline.rss_kb + 32 * kMiB);
    EXPECT_LT(after.rss_kb, baseline.rss_kb + 32 * kMiB);
    std::cout << "[ measured ] " << c.name << ": " << f.answer->status << " after "
              << f.sent / (1 << 20) << " MiB sent; RSS " << baseline.rss_kb << " kB -> peak "
              << peak << " kB -> " << after.rss_kb << " kB\n";
  }
  EXPECT_EQ(Http(s.port, "GET", "/healthz")->status, 200);
}

// Ten clients each send a large request head and keep their connections open. A head of
// 262,000 short fields is refused (431) and closed; one of 900 fields of 1 KB is answered,
// and what it took is freed with the request, so the open connections hold little.
TEST(HostileBounds, KeepAliveConnectionsHoldNoHeadStorage) {
  auto s = StartService(Unlimited());
  const int pid = s.proc->pid();
  ASSERT_EQ(Http(s.port, "GET", "/healthz")->status, 200);
  const ProcStats baseline = SettledProcStats(pid);

  std::string short_lines, long_lines;
  for (int i = 0; i < 262000; ++i) short_lines += "a:\r\n";
  for (int i = 0; i < 900; ++i)
    long_lines += "X-" + std::to_string(i) + ": " + std::string(994, 'v') + "\r\n";
  const std::string small = RequestBytes("GET", "/healthz");
  struct Case {
    const char* name;
    std::string fields;
    int status;
  } cases[] = {{"262,000 short fields", short_lines, 431}, {"900 fields of 1 KB", long_lines, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string big = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.fields + "\r\n";
    RssWatch watch(pid);
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < 10; ++i) {
      conns.push_back(std::make_unique<Conn>(s.port));
      auto r = conns.back()->RoundTrip(big, 10s);
      ASSERT_EQ(r.outcome, Conn::Outcome::kAnswered) << OutcomeName(r.outcome);
      ASSERT_EQ(r.response.status, c.status);
      if (c.status == 200) {
        ASSERT_FALSE(r.server_closes);
        auto again = conns.back()->RoundTrip(small, 10s);
        ASSERT_EQ(again.outcome, Conn::Outcome::kAnswered);
      } else {
        EXPECT_TRUE(r.server_closes);
      }
    }
    // What the heads took is given back a moment after their answers: wait for it.
    const auto deadline = Clock::now() + 10s;
    ProcStats held = ReadProcStats(pid);
    while (held.rss_kb >= baseline.rss_kb + 24 * kMiB && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      held = ReadProcStats(pid);
    }
    const long peak = watch.Stop();
    EXPECT_LT(held.rss_kb, baseline.rss_kb + 24 * kMiB);
    // The connections answered are still open and usable.
    if (c.status == 200) {
      EXPECT_EQ(conns[3]->RoundTrip(small, 5s).outcome, Conn::Outcome::kAnswered);
    }
    std::cout << "[ measured ] ten connections with " << c.name << " (" << big.size() / 1000
              << " kB each): " << c.status << "; RSS " << baseline.rss_kb << " kB -> peak " << peak
              << " kB -> " << held.rss_kb << " kB while they stay open\n";
  }
}

// 1,500 requests whose handlers wait on a timestamp authority that never answers: the
// handler threads (1,024) take what they can, the rest are refused at once with 503
// SERVER_BUSY, none is dropped, and /healthz is answered while every handler is held.
TEST(HostileBounds, SlowHandlersLeaveProbesFastAndNoRequestUnanswered) {
  constexpr int kRequests = 1500;
  constexpr int kHandlers = 1024;
  constexpr std::string_view kGaveUp = "msg=\"tier3: TSA timestamp failed\"";
  RaiseFdLimit(3 * kRequests + 1024);
  BlackHole tsa;
  const std::string dir = ::testing::TempDir() + "/vek-bounds-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // All from one address: its own caps on connections and requests in progress are
  // lifted, so that the handler threads are what runs out.
  auto s = StartService(Unlimited({{"STORE_DIR", dir},
                                   {"TSA_URL", tsa.URL("/tsa")},
                                   {"MAX_CONNECTIONS_PER_IP", "1000000"},
                                   {"MAX_INFLIGHT_PER_IP", "1000000"}}));
  BodyMint chain(1);
  std::vector<std::string> requests;
  for (int i = 0; i < kRequests; ++i)
    requests.push_back(RequestBytes("POST", "/verify", chain.Next()));

  std::vector<std::unique_ptr<Conn>> conns;
  for (const std::string& req : requests) {
    conns.push_back(std::make_unique<Conn>(s.port));
    ASSERT_TRUE(conns.back()->Connected());
    ASSERT_TRUE(conns.back()->Send(req));
  }
  // Every handler thread is held on the authority (each opens one connection to it) until
  // its 15 s time-out; none gives up before the probes below are answered, unless they
  // waited for a handler.
  ASSERT_TRUE(tsa.WaitAccepted(kHandlers, 30s)) << tsa.Accepted();
  for (int i = 0; i < 20; ++i) {
    Conn probe(s.port);
    auto r = probe.RoundTrip(RequestBytes("GET", "/healthz", "", false), 30s);
    ASSERT_EQ(r.outcome, Conn::Outcome::kAnswered) << OutcomeName(r.outcome);
    EXPECT_EQ(r.response.status, 200);
  }
  EXPECT_EQ(CountLines(s.proc->Stdout(), kGaveUp), 0u) << "a probe waited for a held handler";

  int valid = 0, busy = 0;
  for (auto& c : conns) {
    auto r = c->Read(40s);
    ASSERT_EQ(r.outcome, Conn::Outcome::kAnswered) << OutcomeName(r.outcome);
    if (r.response.status == 503) {
      EXPECT_EQ(r.response.body, kBusyBody);
      EXPECT_EQ(r.response.Header("retry-after"), "1");
      ++busy;
    } else {
      EXPECT_EQ(r.response.status, 200);
      EXPECT_EQ(r.response.body.rfind("{\"valid\":true", 0), 0u) << r.response.body;
      ++valid;
    }
  }
  EXPECT_EQ(valid + busy, kRequests);
  EXPECT_GT(busy, 0);
  EXPECT_GT(valid, 0);
  std::cout << "[ measured ] " << kRequests << " slow handlers: " << valid << " valid, " << busy
            << " SERVER_BUSY; /healthz answered 20 times while they were held\n";
  std::filesystem::remove_all(dir);
}

// An HTTP/1.0 request with Transfer-Encoding: answered, then the connection is closed, so
// that what follows it is never taken for a request.
TEST(HostileBounds, Http10WithTransferEncodingClosesAfterItsAnswer) {
  auto s = StartService(Unlimited());
  Conn c(s.port);
  ASSERT_TRUE(
      c.Send("GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
             "0\r\n\r\nGET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto first = c.Read(10s);
  ASSERT_EQ(first.outcome, Conn::Outcome::kAnswered);
  EXPECT_EQ(first.response.status, 200);
  EXPECT_TRUE(first.server_closes);
  EXPECT_EQ(c.Read(3s).outcome, Conn::Outcome::kNoAnswer);
}

// Beyond MAX_CONNECTIONS, with no connection idle to give way, a new connection is closed
// at once and counted.
TEST(HostileBounds, ConnectionsBeyondTheLimitAreClosedAndCounted) {
  const int mport = FreePort();
  auto s = StartService(Unlimited(
      {{"MAX_CONNECTIONS", "20"}, {"METRICS_ADDR", "127.0.0.1:" + std::to_string(mport)}}));
  // 18 ordinary slots (2 stay for probes), each held by a request that waits for its body:
  // its 100 Continue says the service has its head.
  const std::string waiting =
      "POST /verify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n"
      "Expect: 100-continue\r\n\r\n";
  std::vector<int> held;
  for (int i = 0; i < 18; ++i) {
    held.push_back(ConnectLoopback(s.port));
    ASSERT_TRUE(SendAll(held.back(), waiting));
    auto r = ReadResponseOn(held.back(), 5s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 100);
  }
  // This address holds connections already, so the probe slots are not for it.
  const std::string req = RequestBytes("GET", "/healthz");
  for (int i = 0; i < 3; ++i) {
    Conn over(s.port);
    EXPECT_EQ(over.RoundTrip(req, 5s).outcome, Conn::Outcome::kNoAnswer);
  }
  auto m = Http(mport, "GET", "/metrics");
  ASSERT_TRUE(m);
  EXPECT_NE(m->body.find("# TYPE vek_http_connections_refused_total counter\n"
                         "vek_http_connections_refused_total 3\n"),
            std::string::npos)
      << m->body;
  const std::string path = ::testing::TempDir() + "/vek-bounds-exposition.txt";
  std::ofstream(path) << m->body;
  FILE* pipe = ::popen(("promtool check metrics < " + path + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  EXPECT_EQ(::pclose(pipe), 0) << out;
  std::remove(path.c_str());

  ::close(held.back());  // room for one, once the service has seen it go
  held.pop_back();
  bool served = false;
  for (const auto deadline = Clock::now() + 20s; !served && Clock::now() < deadline;) {
    Conn next(s.port);
    served = next.RoundTrip(req, 2s).outcome == Conn::Outcome::kAnswered;
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
  for (int fd : held) ::close(fd);
}

// Silent connections to the metrics listener, more than the process has descriptors for:
// the listener holds at most 32 (the longest silent gives way to a newcomer), so the main
// listener keeps serving and a scraper still gets in.
TEST(HostileBounds, MetricsListenerHoldsFewConnections) {
  constexpr int kSilent = 1500;
  RaiseFdLimit(kSilent + 512);
  const int mport = FreePort();
  // The service's open-file limit, hard and soft, is 1,024.
  auto s = StartServiceWithShell(
      "ulimit -n 1024", Unlimited({{"METRICS_ADDR", "127.0.0.1:" + std::to_string(mport)}}));
  const int pid = s.proc->pid();
  BodyMint chain(1);
  ASSERT_EQ(Http(s.port, "POST", "/verify", chain.Next())->status, 200);
  const ProcStats baseline = SettledProcStats(pid);

  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i) {
    const int fd = ConnectLoopback(mport);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  // Wait until the listener has taken them all in: all but the 32 newest are closed.
  std::size_t closed = 0;
  std::vector<bool> gone(silent.size(), false);
  const auto deadline = Clock::now() + 20s;
  while (closed < silent.size() - 32 && Clock::now() < deadline) {
    std::vector<pollfd> fds;
    for (std::size_t i = 0; i < silent.size(); ++i) {
      if (!gone[i]) fds.push_back({silent[i], POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (std::size_t i = 0, j = 0; i < silent.size(); ++i) {
      if (gone[i]) continue;
      if (fds[j++].revents != 0) {
        gone[i] = true;
        ++closed;
      }
    }
  }
  const ProcStats during = ReadProcStats(pid);
  int valid = 0;
  for (int i = 0; i < 20; ++i) {
    auto r = RawRequest(s.port, RequestBytes("POST", "/verify", chain.Next(), false), 3s);
    valid += r && r->status == 200 && r->body.rfind("{\"valid\":true", 0) == 0;
  }
  auto scrape = RawRequest(mport, RequestBytes("GET", "/metrics", "", false), 3s);
  for (int fd : silent) ::close(fd);
  std::cout << "[ measured ] " << kSilent
            << " silent connections to the metrics listener: " << closed
            << " closed by the service; fds " << baseline.fds << " -> " << during.fds << "; "
            << valid
            << " of 20 valid verdicts meanwhile; a scrape: " << (scrape ? scrape->status : 0)
            << "\n";
  EXPECT_EQ(closed, silent.size() - 32);
  EXPECT_LE(during.fds, baseline.fds + 32 + 2);
  EXPECT_EQ(valid, 20);
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->status, 200);
  EXPECT_NE(scrape->body.find("vek_verify_verifications_total"), std::string::npos);
}

// A hundred clients each send a head of 900 fields of 1 KB, wait for the 100 Continue, then
// send their body, and stay connected: the read buffer that took each head is given back
// with the request, so the open connections hold little.
TEST(HostileBounds, LargeHeadsLeaveNoReadBufferBehind) {
  constexpr int kConns = 100;
  RaiseFdLimit(kConns + 512);
  auto s = StartService(Unlimited());
  const int pid = s.proc->pid();
  BodyMint chain(1);
  ASSERT_EQ(Http(s.port, "POST", "/verify", chain.Next())->status, 200);
  const ProcStats baseline = SettledProcStats(pid);

  std::string fields;
  for (int i = 0; i < 900; ++i)
    fields += "X-" + std::to_string(i) + ": " + std::string(994, 'v') + "\r\n";
  std::vector<int> conns;
  for (int i = 0; i < kConns; ++i) {
    const std::string body = chain.Next();
    const int fd = ConnectLoopback(s.port);
    ASSERT_GE(fd, 0);
    conns.push_back(fd);
    ASSERT_TRUE(SendAll(fd,
                        "POST /verify HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                        "Content-Length: " +
                            std::to_string(body.size()) + "\r\n" + fields + "\r\n"));
    auto go_on = ReadResponseOn(fd, 10s);
    ASSERT_TRUE(go_on);
    ASSERT_EQ(go_on->status, 100);
    ASSERT_TRUE(SendAll(fd, body));
    auto r = ReadResponseOn(fd, 10s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->body.rfind("{\"valid\":true", 0), 0u) << r->body;
  }
  const ProcStats held = SettledProcStats(pid, kConns);
  // They are still open and usable.
  ASSERT_TRUE(SendAll(conns[kConns / 2], RequestBytes("GET", "/healthz")));
  auto again = ReadResponseOn(conns[kConns / 2], 5s);
  for (int fd : conns) ::close(fd);
  std::cout << "[ measured ] " << kConns << " connections after 900 kB heads, idle: RSS "
            << baseline.rss_kb << " -> " << held.rss_kb << " kB (+"
            << (held.rss_kb - baseline.rss_kb) / kConns << " kB each)\n";
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_LT(held.rss_kb, baseline.rss_kb + 24 * kMiB);
}

}  // namespace
}  // namespace vek::e2e
