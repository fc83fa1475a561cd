// Outside servers that fail under the running service: Redis stopped, slowed and frozen
// during load, a status-list server and a timestamp authority that take connections and
// never answer, and a disk that refuses writes under the receipt directory and the
// revocation file. Every failure must be a prompt, clear answer; nothing may hang, crash
// or be written half.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/chains.h"
#include "e2e/fault_support.h"
#include "e2e/harness.h"
#include "nonce/redis_fixture.h"
#include "receipt/compact.h"

namespace vek::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vek::testing::RedisServer;

constexpr std::string_view kExhaustedSuggestion =
    "\"error\":\"NONCE_STORE_EXHAUSTED\",\"suggestion\":\"Retry after a short delay — the nonce "
    "store is temporarily at capacity.\"}\n";

std::string TempDir(const std::string& name) {
  std::string d = ::testing::TempDir() + "/vek-fault-" + name + "-" + std::to_string(::getpid());
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

bool IsValid(const LoadDriver::Sample& s) {
  return s.status == 200 && s.body.rfind("{\"valid\":true", 0) == 0;
}
bool IsRedisRefusal(const LoadDriver::Sample& s) {
  return s.status == 503 && s.body.rfind("{\"detail\":\"nonce: redis SETNX: ", 0) == 0 &&
         s.body.find(kExhaustedSuggestion) != std::string::npos;
}
Clock::time_point End(const LoadDriver::Sample& s) { return s.start + s.elapsed; }

// Every request of a load run got a complete answer that is either a valid verdict or the
// store refusal; returns the longest one.
double CheckAllAnswered(const std::vector<LoadDriver::Sample>& samples) {
  double max_ms = 0;
  for (const auto& s : samples) {
    EXPECT_EQ(s.outcome, Conn::Outcome::kAnswered) << OutcomeName(s.outcome);
    EXPECT_TRUE(IsValid(s) || IsRedisRefusal(s)) << s.status << " " << s.body;
    max_ms = std::max(max_ms, Ms(s.elapsed));
  }
  return max_ms;
}

// ---- Redis ---------------------------------------------------------------------------------

// A refusal that took this long was not bounded by the store's 250 ms check time-out: it
// waited on the outage itself, which lasts until the test ends it.
constexpr double kRefusalBoundMs = 3000;

TEST(RedisFault, StoppedDuringLoadFailsFastAndRecoversWithoutRestart) {
  auto redis = RedisServer::Start();
  ASSERT_TRUE(redis) << redis.error().Text();
  auto s =
      StartService(Unlimited({{"NONCE_STORE_BACKEND", "redis"}, {"REDIS_URL", (*redis)->URL()}}));
  BodyMint chain(1);
  LoadDriver load(
      s.port, 8, [&] { return RequestBytes("POST", "/verify", chain.Next()); }, 5s);

  ASSERT_TRUE(load.WaitFor(IsValid, 20));
  ASSERT_TRUE((*redis)->Stop());
  const auto stopped = Clock::now();
  auto during = [&](const LoadDriver::Sample& x) { return x.start >= stopped; };
  ASSERT_TRUE(load.WaitFor(during, 20));
  const auto restarting = Clock::now();
  ASSERT_TRUE((*redis)->Restart());
  const auto restarted = Clock::now();
  // Resumed by itself: valid answers to requests made after the restart.
  ASSERT_TRUE(load.WaitFor(
      [&](const LoadDriver::Sample& x) { return x.start >= restarted && IsValid(x); }, 20));
  load.Stop();

  auto samples = load.Samples();
  double max_ms = CheckAllAnswered(samples);
  int outage = 0;
  std::vector<double> outage_ms;
  for (const auto& x : samples) {
    if (during(x) && End(x) <= restarting) {
      EXPECT_TRUE(IsRedisRefusal(x)) << x.body;
      EXPECT_LT(Ms(x.elapsed), kRefusalBoundMs);
      outage_ms.push_back(Ms(x.elapsed));
      ++outage;
    }
  }
  EXPECT_GE(outage, 20);
  EXPECT_FALSE(s.proc->Wait(0ms)) << "the service must not have exited";
  std::cout << "[ measured ] redis stopped: " << outage
            << " refusals during the outage (95% within " << Quantile(outage_ms, 0.95)
            << " ms, longest " << Quantile(outage_ms, 1) << " ms); longest request overall "
            << max_ms << " ms\n";
}

TEST(RedisFault, SlowOrFrozenServerBoundsEveryCheck) {
  auto redis = RedisServer::Start({.extra_args = {"--enable-debug-command", "yes"}});
  ASSERT_TRUE(redis) << redis.error().Text();
  auto s =
      StartService(Unlimited({{"NONCE_STORE_BACKEND", "redis"}, {"REDIS_URL", (*redis)->URL()}}));
  BodyMint chain(1);
  // Each stall holds the server until the test has seen checks refused during it, and
  // reports whether it still held when they had been: a check that its time-out did not end
  // could only be answered once the server answers again.
  struct Case {
    const char* name;
    std::function<bool(LoadDriver&, Clock::time_point)> stall;
  } cases[] = {
      {"DEBUG SLEEP",
       [&](LoadDriver& load, Clock::time_point from) {
         std::atomic<bool> asleep{true};
         // The fixture's own commands give up after 2 s, so the end of the sleep is the
         // first PING answered after it.
         std::thread sleeper([&] {
           (void)(*redis)->Command({"DEBUG", "SLEEP", "6"});
           for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
             if ((*redis)->Command({"PING"})) break;
           }
           asleep = false;
         });
         const bool seen = load.WaitFor(
             [&](const LoadDriver::Sample& x) { return x.start >= from && IsRedisRefusal(x); }, 20,
             6s);
         const bool held = seen && asleep;
         sleeper.join();
         return held;
       }},
      {"SIGSTOP",
       [&](LoadDriver& load, Clock::time_point from) {
         EXPECT_TRUE((*redis)->Pause());
         EXPECT_TRUE(WaitStopped((*redis)->Pid()));
         const auto frozen = Clock::now();
         const bool seen = load.WaitFor(
             [&](const LoadDriver::Sample& x) { return x.start >= from && IsRedisRefusal(x); }, 20);
         // No check can succeed while the server is frozen.
         for (const auto& x : load.Samples()) {
           if (x.start >= frozen) {
             EXPECT_TRUE(IsRedisRefusal(x)) << x.body;
           }
         }
         EXPECT_TRUE((*redis)->Resume());
         return seen;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // More connections than the store's pool holds, so checks also wait for a connection.
    LoadDriver load(
        s.port, 40, [&] { return RequestBytes("POST", "/verify", chain.Next()); }, 5s);
    const auto began = Clock::now();
    ASSERT_TRUE(load.WaitFor(
        [&](const LoadDriver::Sample& x) { return x.start >= began && IsValid(x); }, 20));
    const auto stall_start = Clock::now();
    EXPECT_TRUE(c.stall(load, stall_start)) << "no checks refused while the server stalled";
    const auto stall_end = Clock::now();
    ASSERT_TRUE(load.WaitFor(
        [&](const LoadDriver::Sample& x) { return x.start >= stall_end && IsValid(x); }, 20));
    load.Stop();

    auto samples = load.Samples();
    double max_ms = CheckAllAnswered(samples);
    int refused = 0;
    std::vector<double> refusal_ms;
    for (const auto& x : samples) {
      if (IsRedisRefusal(x)) {
        ++refused;
        refusal_ms.push_back(Ms(x.elapsed));
        EXPECT_LT(Ms(x.elapsed), kRefusalBoundMs);
      }
    }
    std::cout << "[ measured ] redis " << c.name << ": " << refused << " refusals (95% within "
              << Quantile(refusal_ms, 0.95) << " ms, longest " << Quantile(refusal_ms, 1)
              << " ms), longest request " << max_ms << " ms\n";
  }
  EXPECT_FALSE(s.proc->Wait(0ms));
}

// ---- status list and timestamp authority that never answer ---------------------------------

TEST(OutsideServerFault, HungStatusListBoundsEveryLookupAndHealthzStaysFast) {
  BlackHole list;
  auto started = Clock::now();
  auto s = StartService(Unlimited({{"STATUS_LIST_BASE_URL", list.URL("/status")}}));
  double warmup_ms = Ms(Clock::now() - started);
  EXPECT_NE(s.proc->Stdout().find("msg=\"status list warm-up failed\" error=\"HTTP GET " +
                                  list.URL("/status") + ": "),
            std::string::npos)
      << s.proc->Stdout();
  EXPECT_GT(warmup_ms, 9000);
  EXPECT_LT(warmup_ms, 13000);
  EXPECT_EQ(Http(s.port, "GET", "/readyz")->status, 503);

  // Lookups that arrive together while the server hangs: none may wait for more than one
  // fetch time-out, however many are queued.
  HealthProbe probe(s.port);
  BodyMint chain(1, 7);
  constexpr int kLookups = 4;
  std::vector<Conn::Result> results(kLookups);
  std::vector<std::thread> clients;
  for (int i = 0; i < kLookups; ++i) {
    std::string req = RequestBytes("POST", "/verify", chain.Next());
    clients.emplace_back([&, i, req] { results[i] = Conn(s.port).RoundTrip(req, 60s); });
  }
  for (auto& t : clients) t.join();
  auto health = probe.Stop();

  double max_ms = 0;
  for (const auto& r : results) {
    ASSERT_EQ(r.outcome, Conn::Outcome::kAnswered) << OutcomeName(r.outcome);
    EXPECT_EQ(r.response.status, 200);
    EXPECT_NE(r.response.body.find("\"code\":\"REVOCATION_CHECK_FAILED\",\"message\":\"receipt[0] "
                                   "revocation check failed: revocation: no valid status list "
                                   "snapshot available: HTTP GET " +
                                   list.URL("/status") + ": "),
              std::string::npos)
        << r.response.body;
    max_ms = std::max(max_ms, Ms(r.elapsed));
  }
  EXPECT_LT(max_ms, 13000) << "a lookup waited for other lookups' fetches";
  EXPECT_EQ(health.failures, 0);
  ExpectQuick(health.ms, kProbeBoundMs, "/healthz");
  std::cout << "[ measured ] hung status list: warm-up gave up after " << warmup_ms
            << " ms (from process start); " << kLookups << " concurrent lookups answered within "
            << max_ms << " ms; /healthz " << health.probes << " probes, median " << health.p50_ms
            << " ms, 95% within " << health.p95_ms << " ms, max " << health.max_ms << " ms\n";
}

TEST(OutsideServerFault, HungTimestampAuthorityBoundsEachPutAndHealthzStaysFast) {
  BlackHole tsa;
  std::string dir = TempDir("tsa");
  auto s = StartService(Unlimited({{"STORE_DIR", dir}, {"TSA_URL", tsa.URL("/tsa")}}));
  ProcStats baseline = SettledProcStats(s.proc->pid());
  HealthProbe probe(s.port);

  // Some clients wait for their verdict; others go away while it is being anchored.
  constexpr int kWaiting = 3, kLeaving = 6;
  BodyMint chain(1);
  std::vector<Conn::Result> results(kWaiting);
  std::vector<std::thread> clients;
  for (int i = 0; i < kWaiting + kLeaving; ++i) {
    std::string req = RequestBytes("POST", "/verify", chain.Next());
    clients.emplace_back([&, i, req] {
      Conn c(s.port);
      if (i < kWaiting) {
        results[i] = c.RoundTrip(req, 60s);
      } else {
        c.Send(req);
        std::this_thread::sleep_for(300ms);
        if (i % 2 == 0) c.Reset();
      }
    });
  }
  for (auto& t : clients) t.join();
  auto health = probe.Stop();

  double min_ms = 1e9, max_ms = 0;
  for (const auto& r : results) {
    ASSERT_EQ(r.outcome, Conn::Outcome::kAnswered) << OutcomeName(r.outcome);
    EXPECT_EQ(r.response.status, 200);
    // Anchoring is best effort: the receipt itself is stored, so no store warning.
    EXPECT_EQ(r.response.body, ValidVerdict(Chain{chain.Keys(), chain.Bundle()}));
    min_ms = std::min(min_ms, Ms(r.elapsed));
    max_ms = std::max(max_ms, Ms(r.elapsed));
  }
  EXPECT_GT(min_ms, 14000);
  EXPECT_LT(max_ms, 17500);
  EXPECT_EQ(health.failures, 0);
  ExpectQuick(health.ms, kProbeBoundMs, "/healthz");

  // Every put, also those of the clients that left, gave up on the authority once.
  constexpr std::size_t kPuts = kWaiting + kLeaving;
  EXPECT_EQ(WaitForLines(*s.proc, "msg=\"tier3: TSA timestamp failed\"", kPuts, 20s), kPuts);
  std::string out = s.proc->Stdout();
  EXPECT_EQ(CountLines(out, "error=\"rfc3161: HTTP request to TSA failed: "), kPuts) << out;
  EXPECT_EQ(tsa.Accepted(), kWaiting + kLeaving);
  std::string hash = receipt::computeChainHash(chain.Bundle().Receipts[0]).substr(7);
  EXPECT_TRUE(fs::exists(dir + "/" + hash.substr(0, 4) + "/" + hash + ".jwt"));
  EXPECT_FALSE(fs::exists(dir + "/" + hash.substr(0, 4) + "/" + hash + ".tst"));

  // Nothing of the departed clients stays behind once their handlers are done: no
  // connection, client's or authority's, is left open. The authority's HTTP client keeps
  // its idle handles (two descriptors each, at most 100), with one thread that closes them
  // once they have been idle for long, and each event loop's handler pool its idle workers
  // for reuse: one per handler that ran off that loop at once. The anchoring handlers are
  // the nine; a /healthz answer that the watchdog found still running (on a busy machine)
  // adds one on the loop it ran on, so up to one per loop.
  ProcStats after = SettledProcStats(s.proc->pid());
  EXPECT_EQ(after.tcp, baseline.tcp) << DescribeFds(s.proc->pid());
  EXPECT_LE(after.fds, baseline.fds + 2 * (kWaiting + kLeaving)) << DescribeFds(s.proc->pid());
  const int loops = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_LE(after.threads, baseline.threads + kWaiting + kLeaving + loops + 1);
  std::cout << "[ measured ] hung timestamp authority: verdicts after " << min_ms << " to "
            << max_ms << " ms (one receipt each); /healthz " << health.probes
            << " probes, 95% within " << health.p95_ms << " ms, max " << health.max_ms
            << " ms; fds " << baseline.fds << " -> " << after.fds << " (TCP " << baseline.tcp
            << " -> " << after.tcp << "), threads " << baseline.threads << " -> " << after.threads
            << "\n";
}

// ---- a disk that refuses writes --------------------------------------------------------------

const std::string kToken = "fault-token";

Response Revoke(int port, std::uint64_t index) {
  auto r =
      Http(port, "POST", "/admin/revoke", "{\"status_list_index\":" + std::to_string(index) + "}",
           {{"Authorization", "Bearer " + kToken}});
  if (!r) ADD_FAILURE() << "no answer to revoke " << index;
  return r.value_or(Response{});
}

std::string VerifyWithIndex(int port, std::uint64_t index) {
  BodyMint chain(1, index);
  auto r = Http(port, "POST", "/verify", chain.Next());
  return r ? r->body : "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Lines(const std::vector<std::uint64_t>& indices) {
  std::string s;
  for (auto i : indices) s += std::to_string(i) + "\n";
  return s;
}

// Revokes six-digit indices (seven bytes a line, so a line sooner or later straddles the
// point where the disk gives out) until the disk refuses; then a few more. Returns the
// indices answered 200 and those answered 500.
void RevokeUntilRefused(int port, const std::string& path, std::uint64_t& next,
                        std::vector<std::uint64_t>& answered, std::vector<std::uint64_t>& refused,
                        std::string_view reason) {
  for (int i = 0; i < 2000 && refused.empty(); ++i) {
    std::uint64_t index = next++;
    Response r = Revoke(port, index);
    if (r.status == 200) {
      EXPECT_EQ(r.body, "{\"revoked\":true,\"status_list_index\":" + std::to_string(index) + "}\n");
      answered.push_back(index);
    } else {
      refused.push_back(index);
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, "{\"error\":\"revocation did not persist: revocation: write index " +
                            std::to_string(index) + ": write " + path + ": " + std::string(reason) +
                            "\"}\n");
    }
  }
  ASSERT_FALSE(refused.empty()) << "the disk never refused";
  for (int i = 0; i < 3; ++i) {
    std::uint64_t index = next++;
    Response r = Revoke(port, index);
    EXPECT_EQ(r.status, 500) << r.body;
    refused.push_back(index);
  }
}

// After the failures: the file holds exactly the answered indices, the refused ones are not
// revoked in memory, and after a restart exactly the answered ones are revoked again.
void CheckRevocationsSurvive(Service& s, const std::string& path,
                             std::map<std::string, std::string> env,
                             const std::vector<std::uint64_t>& answered,
                             const std::vector<std::uint64_t>& refused) {
  EXPECT_EQ(ReadFile(path), Lines(answered));
  EXPECT_NE(VerifyWithIndex(s.port, refused.front()).find("{\"valid\":true"), std::string::npos);
  EXPECT_NE(VerifyWithIndex(s.port, answered.back()).find("has been locally revoked"),
            std::string::npos);
  EXPECT_EQ(WaitForLines(*s.proc, "msg=\"admin revoke: persist failed\"", refused.size()),
            refused.size());
  s.proc->Signal(SIGTERM);
  ASSERT_EQ(s.proc->Wait(20s), 0);
  EXPECT_EQ(ReadFile(path), Lines(answered));

  auto again = StartService(std::move(env));
  EXPECT_NE(again.proc->Stdout().find("msg=\"revocation store loaded\" path=" + path +
                                      " revoked_count=" + std::to_string(answered.size())),
            std::string::npos)
      << again.proc->Stdout();
  EXPECT_EQ(CountLines(again.proc->Stdout(), "msg=\"revocation: "), 0u) << again.proc->Stdout();
  EXPECT_NE(VerifyWithIndex(again.port, answered.front()).find("has been locally revoked"),
            std::string::npos);
  EXPECT_NE(VerifyWithIndex(again.port, answered.back()).find("has been locally revoked"),
            std::string::npos);
  for (auto index : refused) {
    EXPECT_NE(VerifyWithIndex(again.port, index).find("{\"valid\":true"), std::string::npos)
        << index;
  }
}

TEST(DiskFault, FullFileSystemUnderReceiptsAndRevocations) {
  std::string mnt = TempDir("tmpfs");
  if (::geteuid() != 0 || ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and mount rights)";
  }
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{mnt};
  std::string store = mnt + "/store", path = mnt + "/revoked.txt";
  auto env = Unlimited(
      {{"STORE_DIR", store}, {"REVOCATION_STORE_PATH", path}, {"VEK_ADMIN_TOKEN", kToken}});
  auto s = StartService(env);
  std::uint64_t next = 100000;
  std::vector<std::uint64_t> answered, refused;
  ASSERT_EQ(Revoke(s.port, next).status, 200);
  answered.push_back(next++);

  // Receipts until the disk is full: from then on each verdict is valid with a warning.
  std::map<std::string, std::string> stored;  // file name -> the receipt put there
  int warned = 0;
  for (int i = 0; i < 64 && warned < 3; ++i) {
    BodyMint chain(1);
    const std::string& receipt = chain.Bundle().Receipts[0];
    std::string key = receipt::computeChainHash(receipt);
    auto r = Http(s.port, "POST", "/verify", chain.Next());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->body.rfind("{\"valid\":true", 0), 0u) << r->body;
    if (r->body.find("store_warnings") == std::string::npos) {
      stored[key.substr(7) + ".jwt"] = receipt;
      continue;
    }
    ++warned;
    EXPECT_NE(r->body.find("\"store_warnings\":[\"receipt " + key +
                           " could not be persisted: store: write: "),
              std::string::npos)
        << r->body;
    EXPECT_NE(r->body.find("no space left on device\"]"), std::string::npos) << r->body;
  }
  ASSERT_EQ(warned, 3) << "the disk never filled";
  EXPECT_EQ(WaitForLines(*s.proc, "msg=\"store: Put failed\"", 3), 3u);
  // No half-written receipt and no temporary file left behind.
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(store)) {
    if (!e.is_regular_file()) continue;
    ++files;
    std::string name = e.path().filename().string();
    ASSERT_TRUE(stored.contains(name)) << "unexpected file " << e.path();
    EXPECT_EQ(ReadFile(e.path().string()), stored[name]);
  }
  EXPECT_EQ(files, stored.size());

  RevokeUntilRefused(s.port, path, next, answered, refused, "no space left on device");
  // Room again (the receipts go): the next revocation lands on a clean line of its own.
  fs::remove_all(store);
  Response r = Revoke(s.port, next);
  EXPECT_EQ(r.status, 200) << r.body;
  if (r.status == 200) answered.push_back(next);
  ++next;
  std::cout << "[ measured ] full tmpfs: " << stored.size() << " receipts stored, then " << warned
            << " valid verdicts with store warnings; " << answered.size()
            << " revocations answered 200, " << refused.size() << " answered 500\n";
  CheckRevocationsSurvive(s, path, env, answered, refused);
  EXPECT_FALSE(HasFailure()) << s.proc->Stdout();
}

TEST(DiskFault, FileSizeLimitUnderTheRevocationFile) {
  std::string dir = TempDir("fsize");
  std::string path = dir + "/revoked.txt";
  auto env = Unlimited({{"REVOCATION_STORE_PATH", path}, {"VEK_ADMIN_TOKEN", kToken}});
  // Two 512-byte blocks; SIGXFSZ ignored, so the write fails with EFBIG instead.
  auto s = StartServiceWithShell("trap '' XFSZ; ulimit -f 2", env);
  std::uint64_t next = 100000;
  std::vector<std::uint64_t> answered, refused;
  RevokeUntilRefused(s.port, path, next, answered, refused, "file too large");
  std::cout << "[ measured ] file size limit: " << answered.size() << " revocations answered 200 ("
            << ReadFile(path).size() << " bytes), " << refused.size() << " answered 500\n";
  CheckRevocationsSurvive(s, path, env, answered, refused);
}

}  // namespace
}  // namespace vek::e2e
