// The HTTP server seen from the wire: framing, keep-alive, pipelining, time-outs, body
// limits, 100-continue, malformed input, slow handlers, request contexts and shutdown.
#include "net/server.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "net/blocking.h"
#include "net/router.h"
#include "raw_conn.h"
#include "support/tls_server.h"

namespace vek::net {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testsupport::ServerThread;
using Clock = std::chrono::steady_clock;

using testsupport::QueryInt;

// /echo: method, decoded path and query; /body?limit=N: reads the body with that limit;
// /sleep?ms=N: waits N ms (or until the request's context ends); /keepbody: never reads.
void testHandler(ResponseWriter& w, Request& r) {
  if (r.path == "/body") {
    auto b = r.ReadBody(QueryInt(r, "limit", 1 << 20));
    if (!b) {
      WritePlainError(w, 400, b.error().Text());
      return;
    }
    (void)w.Write(text::Cat("len=", b->data.size(), " exceeded=", b->exceeded ? 1 : 0,
                            " data=", b->data.substr(0, 16)));
    return;
  }
  if (r.path == "/sleep") {
    r.ctx.WaitUntil(Clock::now() + std::chrono::milliseconds(QueryInt(r, "ms", 0)));
    (void)w.Write("slept");
    return;
  }
  w.Header().Set("X-Method", r.method);
  (void)w.Write(text::Cat(r.method, " ", r.path, " ?", r.raw_query));
}

// Handlers that tell the test they have started, and wait until it lets them go.
class Gate {
 public:
  void Arrive() {
    std::lock_guard lock(mu_);
    ++arrived_;
    cv_.notify_all();
  }
  // Arrives and waits until Open.
  void Hold() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitArrived(int n, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// Every behaviour holds whichever executor runs the handlers.
class ServerTest : public ::testing::TestWithParam<ExecutorKind> {
 protected:
  void start(ServerOptions opts = {}, Handler h = testHandler) {
    opts.executor = GetParam();
    auto s = ServerThread::Start(std::move(h), opts);
    ASSERT_TRUE(s) << s.error().Text();
    srv_ = std::move(*s);
  }
  std::uint16_t port() const { return srv_->Port(); }

  std::unique_ptr<ServerThread> srv_;
};

TEST_P(ServerTest, KeepAliveAndHttp10) {
  start();
  {
    RawConn c(port());
    ASSERT_TRUE(c.Send("GET /a%20b?x=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r1 = c.ReadResponse();
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->status, 200);
    EXPECT_EQ(r1->body, "GET /a b ?x=1");
    EXPECT_TRUE(r1->headers.Has("Date"));
    EXPECT_FALSE(r1->headers.Has("Connection"));
    ASSERT_TRUE(c.Send("post /b HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r2 = c.ReadResponse();
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->body, "post /b ?");  // method case is kept
  }
  {
    RawConn c(port());
    ASSERT_TRUE(c.Send("GET /ten HTTP/1.0\r\n\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    RawConn c(port());
    ASSERT_TRUE(c.Send("GET /ten HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.Get("Connection"), "keep-alive");
    ASSERT_TRUE(c.Send("HEAD /again HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto h = c.ReadResponse(5s, /*head=*/true);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->headers.Get("Content-Length"), "13");  // what a GET would carry
    EXPECT_TRUE(c.Pending().empty());                   // and no body bytes
  }
}

TEST_P(ServerTest, PipelinedRequestsAnsweredInOrder) {
  start();
  RawConn c(port());
  // The first is slow, so a server answering out of order would show it.
  ASSERT_TRUE(
      c.Send("GET /sleep?ms=200 HTTP/1.1\r\nHost: t\r\n\r\n"
             "POST /body?limit=100 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
             "GET /third HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r1 = c.ReadResponse();
  auto r2 = c.ReadResponse();
  auto r3 = c.ReadResponse();
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(r1->body, "slept");
  EXPECT_EQ(r2->body, "len=5 exceeded=0 data=hello");
  EXPECT_EQ(r3->body, "GET /third ?");
}

TEST_P(ServerTest, SlowHeaderIsCutAfterReadHeaderTimeout) {
  ServerOptions o;
  o.read_header_timeout = 300ms;
  start(o);
  const auto t0 = Clock::now();  // before the connection, and so before the server's clock
  RawConn c(port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n"));
  // A byte every 100 ms for at least 20 s: a time-out that each byte renewed would never
  // cut it.
  const std::string drip = "X-Slow: " + std::string(200, 'a') + "\r\n";
  bool closed = false;
  for (char ch : drip) {
    if (!c.Send(std::string_view(&ch, 1)) || c.WaitClosed(100ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(Clock::now() - t0, 300ms);
}

TEST_P(ServerTest, IdleKeepAliveConnectionIsClosed) {
  ServerOptions o;
  o.idle_timeout = 300ms;
  start(o);
  RawConn c(port());
  const auto t0 = Clock::now();  // before the answer, and so before the server's clock
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(c.ReadResponse());
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_GE(Clock::now() - t0, 300ms);
}

TEST_P(ServerTest, ReadTimeoutCoversTheBody) {
  ServerOptions o;
  o.read_timeout = 300ms;
  start(o);
  RawConn c(port());
  ASSERT_TRUE(c.Send("POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("i/o timeout"), std::string::npos) << r->body;
  EXPECT_TRUE(c.WaitClosed());
}

TEST_P(ServerTest, BodyLimit) {
  start();
  struct Case {
    std::string name;
    std::string request;
    std::string body;
    bool closed;
  };
  std::string ten(10, 'x');
  const Case cases[] = {
      {"exact limit", "POST /body?limit=10 HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n" + ten,
       "len=10 exceeded=0 data=xxxxxxxxxx", false},
      {"one byte over",
       "POST /body?limit=10 HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\n" + ten + "y",
       "len=10 exceeded=1 data=xxxxxxxxxx", true},
      {"chunked exact",
       "POST /body?limit=10 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\nxxxx\r\n6\r\nxxxxxx\r\n0\r\n\r\n",
       "len=10 exceeded=0 data=xxxxxxxxxx", false},
      {"chunked over",
       "POST /body?limit=10 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\nxxxx\r\n7\r\nxxxxxxy\r\n0\r\n\r\n",
       "len=10 exceeded=1 data=xxxxxxxxxx", true},
      {"limit zero, empty body",
       "POST /body?limit=0 HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
       "len=0 exceeded=0 data=", false},
      {"negative limit acts as zero",
       "POST /body?limit=-5 HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nz",
       "len=0 exceeded=1 data=", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(port());
    ASSERT_TRUE(c.Send(tc.request));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, tc.body);
    EXPECT_EQ(r->headers.Get("Connection") == "close", tc.closed);
    if (tc.closed) {
      EXPECT_TRUE(c.WaitClosed());
    } else {
      ASSERT_TRUE(c.Send("GET /next HTTP/1.1\r\nHost: t\r\n\r\n"));
      auto next = c.ReadResponse();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "GET /next ?");
    }
  }
}

// A body whose every byte tells its position, and a handler that reads the body and
// answers with its length and how many bytes from the start are where they belong.
std::string PatternBody(std::size_t len) {
  std::string body;
  for (std::size_t i = 0; i < len; ++i) body.push_back(static_cast<char>('a' + i % 23));
  return body;
}
void AnswerBodyIntegrity(ResponseWriter& w, Request& r) {
  auto b = r.ReadBody(1 << 20);
  if (!b) {
    (void)w.Write(b.error().Text());
    return;
  }
  const std::string want = PatternBody(b->data.size());
  std::size_t good = 0;
  while (good < b->data.size() && b->data[good] == want[good]) ++good;
  (void)w.Write(text::Cat("len=", b->data.size(), " intact=", good));
}

// A handler that asks for more of the body than the server reads ahead waits for the rest:
// pieces that came before it started and pieces sent after must all land in order.
TEST_P(ServerTest, BodyBeyondWhatIsReadAheadArrivesIntact) {
  constexpr std::size_t kLen = 30000;
  Gate started;
  ServerOptions o;
  o.max_body_bytes = 5000;
  start(o, [&](ResponseWriter& w, Request& r) {
    started.Arrive();
    AnswerBodyIntegrity(w, r);
  });
  const std::string body = PatternBody(kLen);
  RawConn c(port());
  ASSERT_TRUE(c.Send(text::Cat("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: ", kLen, "\r\n\r\n",
                               body.substr(0, 10000))));
  ASSERT_TRUE(started.WaitArrived(1));  // 5,001 bytes were read ahead, the rest is asked for
  ASSERT_TRUE(c.Send(body.substr(10000, 10000)));
  ASSERT_TRUE(c.Send(body.substr(20000)));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "len=30000 intact=30000");
}

// A body is read on the event loop before its handler runs: a client that sends its body
// slowly holds no handler thread (here the only one serves another client meanwhile), and
// the handler starts only once the last byte has been sent.
TEST_P(ServerTest, BodyIsReadBeforeTheHandlerRuns) {
  constexpr std::size_t kLen = 40000;
  std::mutex mu;
  std::map<std::string, Clock::time_point> entered;
  ServerOptions opts;
  opts.io_threads = 1;
  opts.max_workers = 1;
  start(opts, [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      entered[r.path] = Clock::now();
    }
    AnswerBodyIntegrity(w, r);
  });
  const std::string body = PatternBody(kLen);
  RawConn slow(port());
  ASSERT_TRUE(slow.Send(text::Cat("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: ", kLen,
                                  "\r\n\r\n", body.substr(0, kLen / 2))));
  RawConn other(port());
  ASSERT_TRUE(other.Send("POST /other HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nabcde"));
  auto served = other.ReadResponse();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200) << served->body;  // not 503: the handler thread was free
  const auto last_sent = Clock::now();
  ASSERT_TRUE(slow.Send(body.substr(kLen / 2)));
  auto r = slow.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, text::Cat("len=", kLen, " intact=", kLen));
  std::lock_guard lock(mu);
  EXPECT_GE(entered["/slow"], last_sent);
}

// A large body against a small limit: answered promptly, and the client, still sending,
// gets the answer rather than a reset.
TEST_P(ServerTest, LargeBodyOverLimitIsAnsweredAndClosed) {
  start();
  RawConn c(port());
  ASSERT_TRUE(
      c.Send("POST /body?limit=100 HTTP/1.1\r\nHost: t\r\nContent-Length: 1073741824\r\n\r\n"));
  std::string chunk(256 * 1024, 'b');
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (int i = 0; i < 64 && !stop; ++i) {
      if (!c.Send(chunk)) break;
    }
  });
  auto r = c.ReadResponse();
  stop = true;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.substr(0, 24), "len=100 exceeded=1 data=");
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  c.ShutdownWrite();
  sender.join();
}

// What the handler leaves unread of a body beyond what the server read ahead: drained
// while small, so that the connection is kept, else the connection closes.
TEST_P(ServerTest, UnreadBodyIsDrainedOrConnectionClosed) {
  ServerOptions o;
  o.max_body_bytes = 100;
  start(o);
  {  // small unread body: drained, connection kept
    RawConn c(port());
    ASSERT_TRUE(c.Send("POST /ignored HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n" +
                       std::string(5000, 'u') + "GET /next HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r1 = c.ReadResponse();
    auto r2 = c.ReadResponse();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r2->body, "GET /next ?");
  }
  {  // over 256 KiB unread: close after the answer
    RawConn c(port());
    ASSERT_TRUE(c.Send("POST /ignored HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\n\r\n" +
                       std::string(1000, 'u')));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
}

TEST_P(ServerTest, ExpectContinueOverRawSocket) {
  start();
  RawConn c(port());
  ASSERT_TRUE(
      c.Send("POST /body?limit=100 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n"
             "Expect: 100-continue\r\n\r\n"));
  auto interim = c.ReadResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("12345"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "len=5 exceeded=0 data=12345");

  // The body is read before any handler runs, so it is asked for at once, whether or not
  // the handler then looks at it; the connection is kept.
  RawConn d(port());
  ASSERT_TRUE(
      d.Send("POST /ignored HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n"
             "Expect: 100-continue\r\n\r\n"));
  auto asked = d.ReadResponse();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->status, 100);
  ASSERT_TRUE(d.Send("12345"));
  auto final_answer = d.ReadResponse();
  ASSERT_TRUE(final_answer);
  EXPECT_EQ(final_answer->status, 200);
  EXPECT_FALSE(final_answer->headers.Has("Connection"));
}

TEST_P(ServerTest, ExpectContinueWithCurl) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl binary";
  start();
  // One file per process: the executors' runs of this test may run side by side.
  std::string file = ::testing::TempDir() + "/vek-expect-body-" + std::to_string(::getpid());
  {
    std::ofstream f(file, std::ios::binary);
    f << std::string(300000, 'q');
  }
  std::string cmd = text::Cat(
      "curl -s --max-time 120 --expect100-timeout 60 -H 'Expect: 100-continue' "
      "--data-binary @",
      file, " ", srv_->URL("/body?limit=1000000"));
  auto t0 = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  std::remove(file.c_str());
  EXPECT_EQ(out.substr(0, 26), "len=300000 exceeded=0 data");
  EXPECT_LT(Clock::now() - t0, 30s);  // curl did not sit out its 60 s wait for the 100
}

std::string manyFields(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text::Cat("X-F", i, ": v\r\n");
  return out;
}

TEST_P(ServerTest, MalformedRequestsGetErrorAndClose) {
  start();
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost: t\r\nBroken header\r\n\r\n", 400},
      {"content-length and chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"chunked and content-length",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       400},
      {"bad content-length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5x\r\n\r\n", 400},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"1 MiB header line",
       "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 400},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
       501},
      {"HTTP/2 version", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 400},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: t\r\nExpect: magic\r\n\r\n", 417},
      {"1,001 header fields", "GET / HTTP/1.1\r\nHost: t\r\n" + manyFields(1000) + "\r\n", 431},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(port());
    ASSERT_TRUE(c.Send(tc.request));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->headers.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
}

TEST_P(ServerTest, HeaderFieldsUpToTheCapAreAccepted) {
  start();
  RawConn c(port());
  ASSERT_TRUE(c.Send("GET /many HTTP/1.1\r\nHost: t\r\n" + manyFields(999) + "\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->headers.Has("Connection"));
}

// An HTTP/1.0 message has no chunked framing of its own: whatever a proxy in front made of
// its body, nothing after it on the connection is taken for a request.
TEST_P(ServerTest, Http10WithTransferEncodingIsAnsweredThenClosed) {
  start();
  RawConn c(port());
  ASSERT_TRUE(
      c.Send("GET /ten HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
             "0\r\n\r\n"
             "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /ten ?");
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  EXPECT_FALSE(c.ReadResponse(2s));
}

// Past the head, a connection holds at most 64 KiB the parser has not taken. A chunk line,
// extension or trailer that does not fit is refused: with 400 when the handler asked for
// the body, by closing when the answer has gone out already. What fits is read as usual.
TEST_P(ServerTest, FramingThatDoesNotFitIsRefused) {
  ServerOptions o;
  o.loop_paths = {"/healthz"};
  start(o);
  const std::string chunked = " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string fill(256 * 1024, 'a');
  struct Case {
    std::string name;
    std::string bytes;
    int status;  // 0: any answer, then the connection closes
  };
  const Case cases[] = {
      {"chunk extension", "POST /body" + chunked + "1;ext=" + fill, 400},
      {"chunk size of zeros", "POST /body" + chunked + std::string(256 * 1024, '0'), 400},
      {"trailer", "POST /body" + chunked + "1\r\nx\r\n0\r\nX-T: " + fill, 400},
      {"extension of a body the handler ignores", "POST /ignored" + chunked + "1;e=" + fill, 0},
      {"extension of a probe's body", "GET /healthz" + chunked + "1;e=" + fill, 0},
      {"extension and trailer that fit",
       "POST /body" + chunked + "1;e=" + std::string(60000, 'a') +
           "\r\nx\r\n0\r\nX-T: " + std::string(60000, 'b') + "\r\n\r\n",
       200},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(port());
    ASSERT_TRUE(c.Send(tc.bytes));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    if (tc.status != 0) {
      EXPECT_EQ(r->status, tc.status);
    }
    if (tc.status == 200) {
      EXPECT_EQ(r->body, "len=1 exceeded=0 data=x");
      continue;
    }
    if (tc.status != 0) {
      EXPECT_EQ(r->headers.Get("Connection"), "close");
    }
    EXPECT_TRUE(c.WaitClosed());
  }
}

// The answer to a request refused at once for the client to retry: `status`, the JSON body,
// Retry-After: 1, and the connection kept (no Connection header).
void ExpectRetryLater(const std::optional<RawConn::Response>& r, int status,
                      std::string_view body) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, status);
  EXPECT_EQ(r->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r->headers.Get("Retry-After"), "1");
  EXPECT_EQ(r->body, body);
  EXPECT_FALSE(r->headers.Has("Connection"));
}

// When every handler thread is taken, a request is refused at once with a 503 the client
// can retry, and the connection stays usable; the loop paths are answered all the same.
TEST_P(ServerTest, BusyWhenNoHandlerThreadIsFree) {
  Gate gate;
  ServerOptions o;
  o.io_threads = 1;
  o.max_workers = 2;
  o.loop_paths = {"/healthz"};
  start(o, [&](ResponseWriter& w, Request& r) {
    if (r.path == "/hold") gate.Hold();
    (void)w.Write(r.path);
  });
  RawConn a(port()), b(port());
  ASSERT_TRUE(a.Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(b.Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(gate.WaitArrived(2));

  RawConn c(port());
  ASSERT_TRUE(c.Send("POST /other HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"));
  ExpectRetryLater(c.ReadResponse(), 503, kServerBusyBody);
  ASSERT_TRUE(c.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto probe = c.ReadResponse();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->body, "/healthz");

  gate.Open();
  for (RawConn* held : {&a, &b}) {
    auto r = held->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/hold");
  }
  ASSERT_TRUE(c.Send("GET /again HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto again = c.ReadResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// Connects and asks for `path`; the answer, or nullopt when the server closes the
// connection without one.
std::optional<RawConn::Response> Ask(std::uint16_t port, std::string_view path,
                                     const char* from = nullptr) {
  RawConn c(port, from);
  if (!c.Send(text::Cat("GET ", path, " HTTP/1.1\r\nHost: t\r\n\r\n"))) return std::nullopt;
  return c.ReadResponse();
}

// Polls until `ok` holds, for what the server does a moment after the client has seen it
// happen (a connection it closes after the answer, one it lists as idle); gives up after
// half a minute.
bool Eventually(const std::function<bool()>& ok) {
  for (int i = 0; i < 1500; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// At the connection limit the connection that has waited longest for a request is closed
// to admit a new one. With none waiting, the last probe slots take only the loop paths
// (anything else is told the server is busy, and each slot serves one request); beyond
// them a new connection is closed at once and counted.
TEST_P(ServerTest, AtTheConnectionLimitTheLongestIdleGivesWay) {
  std::atomic<int> refused{0};
  ServerOptions o;
  o.max_connections = 3;
  o.probe_slots = 1;
  o.loop_paths = {"/healthz"};
  o.on_connection_refused = [&] { ++refused; };
  start(o);
  // How many connections are open, and how many of them wait with nothing of a request.
  auto counts = [&](std::size_t open, std::size_t idle) {
    return Eventually([&] {
      return srv_->server().Connections() == open && srv_->server().IdleConnections() == idle;
    });
  };
  RawConn idle(port());
  ASSERT_TRUE(idle.Send("GET /first HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(idle.ReadResponse());
  ASSERT_TRUE(counts(1, 1));
  RawConn partial(port());  // a head under way is not idle
  ASSERT_TRUE(counts(2, 2));
  ASSERT_TRUE(partial.Send("GET /partial HTTP/1.1\r\n"));
  ASSERT_TRUE(counts(2, 1));

  auto newcomer = Ask(port(), "/newcomer");
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(newcomer->body, "GET /newcomer ?");
  EXPECT_TRUE(idle.WaitClosed());
  ASSERT_TRUE(counts(1, 0));

  RawConn partial2(port());
  ASSERT_TRUE(counts(2, 1));
  ASSERT_TRUE(partial2.Send("GET /partial HTTP/1.1\r\n"));
  ASSERT_TRUE(counts(2, 0));
  auto busy = Ask(port(), "/other");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, kServerBusyBody);
  EXPECT_EQ(busy->headers.Get("Connection"), "close");
  ASSERT_TRUE(counts(2, 0));
  auto probe = Ask(port(), "/healthz");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->body, "GET /healthz ?");
  EXPECT_EQ(probe->headers.Get("Connection"), "close");
  ASSERT_TRUE(counts(2, 0));
  EXPECT_EQ(refused.load(), 0);

  // A probe slot holds a connection for one second at most without a whole head: when that
  // second ran out before the next connection came, that one took the slot (and closed a
  // second later, uncounted), and the holder is tried again.
  for (int attempt = 0; attempt < 5 && refused.load() == 0; ++attempt) {
    {
      RawConn probe_holder(port());
      ASSERT_TRUE(probe_holder.Send("GET /healthz HTTP/1.1\r\n"));
      RawConn over(port());
      EXPECT_TRUE(over.WaitClosed());
      if (refused.load() == 0) {
        EXPECT_TRUE(probe_holder.WaitClosed()) << "the slot was held, yet the newcomer got in";
      }
    }
    ASSERT_TRUE(counts(2, 0));
  }
  EXPECT_EQ(refused.load(), 1);
}

// One address holds at most max_connections_per_address connections; others are not
// affected, and a closed one makes room.
TEST_P(ServerTest, ConnectionsPerAddressAreCapped) {
  std::atomic<int> refused{0};
  ServerOptions o;
  o.max_connections_per_address = 2;
  o.on_connection_refused = [&] { ++refused; };
  start(o);
  auto a = std::make_unique<RawConn>(port());
  RawConn b(port());
  for (RawConn* c : {a.get(), &b}) {
    ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(c->ReadResponse());
  }
  RawConn over(port());
  EXPECT_TRUE(over.WaitClosed());
  EXPECT_EQ(refused.load(), 1);
  auto elsewhere = Ask(port(), "/elsewhere", "127.0.0.2");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->body, "GET /elsewhere ?");

  a.reset();
  EXPECT_TRUE(Eventually([&] { return srv_->server().Connections() == 1; }));
  auto again = Ask(port(), "/again");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "GET /again ?");
}

// One client has at most max_in_flight_per_client requests in progress, a body on its way
// included; beyond, a request is answered 429 at once and the connection kept. The loop
// paths and other clients are not affected.
TEST_P(ServerTest, RequestsInFlightPerClientAreCapped) {
  Gate gate;
  ServerOptions o;
  o.max_in_flight_per_client = 2;
  o.loop_paths = {"/healthz"};
  start(o, [&](ResponseWriter& w, Request& r) {
    if (r.path == "/hold") gate.Hold();
    testHandler(w, r);
  });
  RawConn h1(port()), h2(port());
  ASSERT_TRUE(h1.Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(h2.Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(gate.WaitArrived(2));

  RawConn c(port());
  ASSERT_TRUE(c.Send("POST /other HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"));
  ExpectRetryLater(c.ReadResponse(), 429, kTooManyInFlightBody);
  ASSERT_TRUE(c.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto probe = c.ReadResponse();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 200);
  auto other = Ask(port(), "/other-client", "127.0.0.2");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);

  gate.Open();
  for (RawConn* held : {&h1, &h2}) ASSERT_TRUE(held->ReadResponse());
  // A request whose body is on its way holds its slot until its handler is done (the 100
  // Continue says the server has its head).
  RawConn s1(port()), s2(port());
  for (RawConn* slow : {&s1, &s2}) {
    ASSERT_TRUE(slow->Send(
        "POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n"));
    auto go_on = slow->ReadResponse();
    ASSERT_TRUE(go_on);
    ASSERT_EQ(go_on->status, 100);
  }
  ASSERT_TRUE(c.Send("GET /again HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto while_slow = c.ReadResponse();
  ASSERT_TRUE(while_slow);
  EXPECT_EQ(while_slow->status, 429);
  for (RawConn* slow : {&s1, &s2}) {
    ASSERT_TRUE(slow->Send("abcdefghij"));
    auto r = slow->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "len=10 exceeded=0 data=abcdefghij");
  }
  ASSERT_TRUE(c.Send("GET /again HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto again = c.ReadResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// Bodies read ahead of their handlers hold one budget for the whole server: of two
// bodies that would take it beyond, the one whose bytes come second is refused with 503
// and its connection closed; the room comes back once a body has gone to its handler.
TEST_P(ServerTest, BodiesReadAheadShareOneBudget) {
  ServerOptions o;
  o.max_body_bytes = 8000;
  o.max_body_buffer_bytes = 10000;
  start(o);
  const std::string head =
      "POST /body?limit=8000 HTTP/1.1\r\nHost: t\r\nContent-Length: 8000\r\n\r\n";
  RawConn a(port()), b(port());
  ASSERT_TRUE(a.Send(head + std::string(6000, 'a')));
  ASSERT_TRUE(b.Send(head + std::string(6000, 'b')));
  pollfd fds[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
  ASSERT_EQ(::poll(fds, 2, 30000), 1) << "exactly one of them is answered";
  RawConn& refused = fds[0].revents != 0 ? a : b;
  RawConn& kept = fds[0].revents != 0 ? b : a;
  auto busy = refused.ReadResponse();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, kServerBusyBody);
  EXPECT_EQ(busy->headers.Get("Connection"), "close");
  ASSERT_TRUE(kept.Send(std::string(2000, 'k')));
  auto held = kept.ReadResponse();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body.substr(0, 24), "len=8000 exceeded=0 data");
  RawConn after(port());
  ASSERT_TRUE(after.Send(head + std::string(8000, 'c')));
  auto r = after.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.substr(0, 24), "len=8000 exceeded=0 data");
}

// A handler learns what became of its answer once the write is done: ok when the client
// got it, the error when the client had gone, and always after the handler returned.
TEST_P(ServerTest, WriteOutcomeReachesTheHandler) {
  Gate gate;
  std::promise<std::pair<bool, bool>> ok_outcome, gone_outcome;  // written, handler returned
  start({}, [&](ResponseWriter& w, Request& r) {
    auto returned = std::make_shared<std::atomic<bool>>(false);
    auto& outcome = r.path == "/gone" ? gone_outcome : ok_outcome;
    if (r.path == "/gone") {
      gate.Arrive();
      r.ctx.WaitUntil(Clock::now() + 60s);  // ends when the client goes away
    }
    (void)w.Write("answer");
    w.OnWritten([&outcome, returned](const Status& st) {
      outcome.set_value({st.has_value(), returned->load()});
    });
    returned->store(true);
  });
  RawConn c(port());
  ASSERT_TRUE(c.Send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(c.ReadResponse());
  auto ok = ok_outcome.get_future();
  ASSERT_EQ(ok.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ok.get(), std::make_pair(true, true));

  RawConn gone(port());
  ASSERT_TRUE(gone.Send("GET /gone HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(gate.WaitArrived(1));
  gone.Abort();
  auto failed = gone_outcome.get_future();
  ASSERT_EQ(failed.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(failed.get(), std::make_pair(false, true));
}

TEST_P(ServerTest, SlowHandlersDoNotDelayOthers) {
  Gate gate;
  ServerOptions o;
  o.io_threads = 1;  // the worst case: one loop for everything
  start(o, [&](ResponseWriter& w, Request& r) {
    if (r.path == "/hold") gate.Hold();
    (void)w.Write(r.path);
  });
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<RawConn>(port()));
    ASSERT_TRUE(slow.back()->Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  ASSERT_TRUE(gate.WaitArrived(20));  // every slow handler is running
  RawConn fast(port());
  ASSERT_TRUE(fast.Send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = fast.ReadResponse();  // while all 20 are still held
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/fast");
  gate.Open();
  for (auto& c : slow) {
    auto s = c->ReadResponse();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->body, "/hold");
  }
}

// Handlers that hold their thread without saying so (a plain sleep, a lock, a slow disk)
// lose the event loop to another thread after a few milliseconds; handlers that open a
// BlockingRegion lose it at once. Either way the loop keeps answering.
TEST_P(ServerTest, HandlersThatHoldTheirThreadDoNotDelayOthers) {
  Gate gate;
  ServerOptions o;
  o.io_threads = 1;
  start(o, [&](ResponseWriter& w, Request& r) {
    if (r.path == "/hold") {
      gate.Hold();  // a plain wait, as on a lock
    } else if (r.path == "/region") {
      BlockingRegion blocking;
      gate.Hold();
    }
    (void)w.Write(r.path);
  });
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 24; ++i) {
    slow.push_back(std::make_unique<RawConn>(port()));
    std::string path = i % 2 == 0 ? "/hold" : "/region";
    ASSERT_TRUE(slow.back()->Send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  ASSERT_TRUE(gate.WaitArrived(24));
  for (int round = 0; round < 5; ++round) {
    RawConn fast(port());  // accepted, read and answered while all 24 are held
    ASSERT_TRUE(fast.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = fast.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/healthz");
  }
  gate.Open();
  for (int i = 0; i < 24; ++i) {
    auto r = slow[i]->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, i % 2 == 0 ? "/hold" : "/region");
  }
}

// Connections that wait between requests hold no thread: a few thousand of them leave the
// process with as many threads as before.
TEST_P(ServerTest, IdleKeepAliveConnectionsCostNoThreads) {
  auto threads = [] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      (void)e;
      ++n;
    }
    return n;
  };
  start();
  std::vector<std::unique_ptr<RawConn>> conns;
  constexpr int kConns = 2000;
  std::size_t before = 0;
  for (int i = 0; i < kConns; ++i) {
    auto c = std::make_unique<RawConn>(port());
    if (!c->ok()) break;  // the descriptor limit of this process
    ASSERT_TRUE(c->Send("GET /echo HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r) << "connection " << i;
    if (i == 9) before = threads();
    conns.push_back(std::move(c));
  }
  ASSERT_GE(conns.size(), 500u);
  EXPECT_LE(threads(), before + 2);
  // And each still answers on its kept-alive connection.
  for (std::size_t i = 0; i < conns.size(); i += 97) {
    ASSERT_TRUE(conns[i]->Send("GET /again HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = conns[i]->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST_P(ServerTest, RequestContextEndsWhenClientLeaves) {
  Gate gate;
  std::promise<bool> ended;
  auto fut = ended.get_future();
  start({}, [&](ResponseWriter& w, Request& r) {
    gate.Arrive();
    // True when the context ends, false when the minute runs out.
    ended.set_value(r.ctx.WaitUntil(Clock::now() + 60s));
    (void)w.Write("late");
  });
  {
    RawConn c(port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(gate.WaitArrived(1));
  }  // closed
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

TEST_P(ServerTest, GracefulShutdownAnswersRequestsInProgress) {
  Gate gate;
  start({}, [&](ResponseWriter& w, Request& r) {
    if (r.path == "/hold") gate.Hold();
    (void)w.Write(r.path);
  });
  RawConn idle(port());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(idle.ReadResponse());
  RawConn busy(port());
  ASSERT_TRUE(busy.Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(gate.WaitArrived(1));

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
  auto shut = std::async(std::launch::async, [&, c = ctx] { return srv_->server().Shutdown(c); });
  EXPECT_TRUE(idle.WaitClosed());  // closed while the busy one is still held
  // The request in progress holds the shutdown until it is answered.
  EXPECT_EQ(shut.wait_for(0ms), std::future_status::timeout);
  gate.Open();
  auto r = busy.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/hold");
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  Status st = shut.get();
  EXPECT_TRUE(st) << st.error().Text();
  Status served = srv_->Wait();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Is(ErrServerClosed));
  RawConn after(port());
  EXPECT_FALSE(after.ok() && after.Send("GET / HTTP/1.1\r\n\r\n") && after.ReadResponse(500ms));
}

TEST_P(ServerTest, ShutdownReturnsContextErrorWhenRequestOutlastsIt) {
  Gate gate;
  start({}, [&](ResponseWriter& w, Request& r) {
    gate.Hold();
    (void)w.Write(r.path);
  });
  RawConn busy(port());
  ASSERT_TRUE(busy.Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(gate.WaitArrived(1));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  // Returns while the request is still held: waiting for it would never end.
  Status st = srv_->server().Shutdown(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded));
  gate.Open();
  auto r = busy.ReadResponse();  // the request still completes
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/hold");
}

TEST_P(ServerTest, CloseEndsEverythingAtOnce) {
  std::promise<bool> ctx_ended;
  auto fut = ctx_ended.get_future();
  Gate gate;
  start({}, [&](ResponseWriter&, Request& r) {
    gate.Arrive();
    // True when the context ends, false when the minute runs out.
    ctx_ended.set_value(r.ctx.WaitUntil(Clock::now() + 60s));
  });
  RawConn c(port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(gate.WaitArrived(1));
  srv_->server().Close();
  EXPECT_TRUE(c.WaitClosed());  // while the handler still runs
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  Status served = srv_->Wait();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Is(ErrServerClosed));
}

std::string executorName(const ::testing::TestParamInfo<ExecutorKind>& p) {
  return p.param == ExecutorKind::kPool ? "Pool" : "HandOff";
}
INSTANTIATE_TEST_SUITE_P(Executors, ServerTest,
                         ::testing::Values(ExecutorKind::kPool, ExecutorKind::kHandOff),
                         executorName);

TEST(ServerListenTest, Errors) {
  Server a(testHandler, {});
  ASSERT_TRUE(a.Listen("127.0.0.1:0"));
  std::string taken = a.Addr();
  Server b(testHandler, {});
  Status st = b.Listen(taken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "listen tcp " + taken + ": bind: address already in use");

  const std::pair<std::string, std::string> bad[] = {
      {"8080", "listen tcp: address 8080: missing port in address"},
      {"127.0.0.1:http-alt", "listen tcp: address 127.0.0.1:http-alt: invalid port"},
      {"127.0.0.1:70000", "listen tcp: address 127.0.0.1:70000: invalid port"},
  };
  for (const auto& [addr, want] : bad) {
    Server s(testHandler, {});
    Status e = s.Listen(addr);
    ASSERT_FALSE(e) << addr;
    EXPECT_EQ(e.error().Text(), want);
  }
}

TEST(ServerListenTest, EmptyHostListensOnEveryInterface) {
  auto s = std::make_unique<Server>(testHandler, ServerOptions{});
  ASSERT_TRUE(s->Listen(":0"));
  std::string addr = s->Addr();
  EXPECT_TRUE(addr.starts_with("[::]:") || addr.starts_with("0.0.0.0:")) << addr;
  auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  std::thread t([&] { (void)s->Serve(); });
  RawConn c(port);
  ASSERT_TRUE(c.Send("GET /v4 HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /v4 ?");
  s->Close();
  t.join();
}

// The remote address handed to handlers is plain IPv4 for IPv4 clients of a dual-stack
// listener, as the rate limiter keys on it.
TEST(ServerListenTest, RemoteAddrIsPlainIPv4) {
  std::promise<std::string> got;
  auto fut = got.get_future();
  Server s([&](ResponseWriter&, Request& r) { got.set_value(r.remote_addr); }, {});
  ASSERT_TRUE(s.Listen(":0"));
  std::string addr = s.Addr();
  std::thread t([&] { (void)s.Serve(); });
  RawConn c(static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(fut.get().starts_with("127.0.0.1:"));
  s.Close();
  t.join();
}

}  // namespace
}  // namespace vek::net
