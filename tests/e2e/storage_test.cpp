// Receipt persistence and timestamp anchoring end to end, and the shared Redis replay record.
#include <gtest/gtest.h>

#include <filesystem>

#include "anchor/tsa_fixture.h"
#include "base/encoding.h"
#include "e2e/chains.h"
#include "e2e/harness.h"
#include "nonce/redis_fixture.h"
#include "receipt/compact.h"

namespace vek::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using anchor::testing::LoopbackHttpServer;
using anchor::testing::TestTSA;

std::string TempDir(const std::string& name) {
  std::string d = ::testing::TempDir() + "/vek-e2e-" + name + "-" + std::to_string(::getpid());
  fs::remove_all(d);
  return d;
}

TEST(Storage, AnchoredReceiptsReportTheirTimes) {
  LoopbackHttpServer tsa(anchor::testing::TimestampResponder(TestTSA::Shared()));
  std::string dir = TempDir("anchored");
  auto s = StartService({{"STORE_DIR", dir},
                         {"TSA_URL", tsa.URL("/tsa")},
                         {"TSA_ROOT_CERT_PEM", TestTSA::Shared().RootPEM()}});
  std::string out = s.proc->Stdout();
  EXPECT_NE(out.find("msg=\"store initialized\" tier=3 tsa_url=" + tsa.URL("/tsa")),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("msg=\"RFC 3161 trust anchored to custom root pool\""), std::string::npos);

  Chain c = MintChain(3);
  auto r = Http(s.port, "POST", "/verify", c.Body(true));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const std::string& b = r->body;
  EXPECT_EQ(b.rfind("{\"valid\":true", 0), 0u) << b;
  for (int i = 0; i < 3; ++i) {
    std::string entry = "{\"index\":" + std::to_string(i) + ",\"valid\":true,\"time\":\"";
    auto p = b.find(entry);
    ASSERT_NE(p, std::string::npos) << b;
    std::string t = b.substr(p + entry.size(), 20);
    EXPECT_EQ(t.size(), 20u);
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t[19], 'Z') << t;
  }
  EXPECT_EQ(tsa.Requests().size(), 3u);
  // Each receipt and its token lie side by side in the shard directory.
  std::string hash = receipt::computeChainHash(c.bundle.Receipts[0]).substr(7);
  std::string shard = dir + "/" + hash.substr(0, 4);
  EXPECT_TRUE(fs::exists(shard + "/" + hash + ".jwt"));
  EXPECT_TRUE(fs::exists(shard + "/" + hash + ".tst"));
  EXPECT_EQ(fs::status(shard).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(shard + "/" + hash + ".jwt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Without the report asked for, the verdict carries no timestamps.
  auto plain = Http(s.port, "POST", "/verify", MintChain(1).Body(false));
  EXPECT_EQ(plain->body.find("timestamps"), std::string::npos);
}

TEST(Storage, DirectoryWithoutAuthorityReportsMissingTokens) {
  auto s = StartService({{"STORE_DIR", TempDir("plain")}, {"TSA_URL", ""}});
  EXPECT_TRUE(s.proc->WaitForOutput("msg=\"store initialized\" tier=1", 5s));
  auto r = Http(s.port, "POST", "/verify", MintChain(2).Body(true));
  EXPECT_NE(r->body.find("\"timestamps\":[{\"index\":0,\"valid\":false,\"error\":\"no timestamp "
                         "token stored for this receipt\"},{\"index\":1,\"valid\":false,\"error\":"
                         "\"no timestamp token stored for this receipt\"}]}\n"),
            std::string::npos)
      << r->body;
  // TSA_URL without STORE_DIR keeps receipts in memory.
  auto mem = StartService({{"TSA_URL", "http://127.0.0.1:1/tsa"}});
  EXPECT_TRUE(mem.proc->WaitForOutput("msg=\"store initialized\" tier=0\n", 5s));
}

TEST(Storage, FailingPutsBecomeWarningsAndTheChainStaysValid) {
  std::string dir = TempDir("full");
  fs::create_directories(dir);
  int port = FreePort();
  // A file size limit of zero makes every write to the store fail (SIGXFSZ ignored).
  std::string cmd = "trap '' XFSZ; ulimit -f 0; exec " + ServiceBinary();
  Process p("/bin/sh", {{"STORE_DIR", dir}, {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)}},
            {"-c", cmd});
  std::optional<Response> r;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !(r = Http(port, "GET", "/healthz")) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(r);
  Chain c = MintChain(3);
  r = Http(port, "POST", "/verify", c.Body());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.rfind("{\"valid\":true", 0), 0u) << r->body;
  auto w = r->body.find("\"store_warnings\":[");
  ASSERT_NE(w, std::string::npos) << r->body;
  for (const auto& receipt : c.bundle.Receipts) {
    EXPECT_NE(r->body.find("receipt " + receipt::computeChainHash(receipt) +
                           " could not be persisted: store: "),
              std::string::npos)
        << r->body;
  }
  // The records travel through a pipe of their own: wait until the third has come through.
  auto count = [&] {
    std::string out = p.Stdout();
    std::size_t lines = 0;
    for (auto q = out.find("msg=\"store: Put failed\""); q != std::string::npos;
         q = out.find("msg=\"store: Put failed\"", q + 1)) {
      ++lines;
    }
    return lines;
  };
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       count() < 3 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(count(), 3u) << p.Stdout();
}

TEST(Replay, RedisBackendSharesTheRecord) {
  auto redis = vek::testing::RedisServer::Start();
  ASSERT_TRUE(redis) << redis.error().Text();
  std::map<std::string, std::string> env{{"NONCE_STORE_BACKEND", "redis"},
                                         {"REDIS_URL", (*redis)->URL()},
                                         {"NONCE_STORE_TTL_SECS", "120"}};
  auto a = StartService(env);
  auto b = StartService(env);
  EXPECT_TRUE(a.proc->WaitForOutput(
      "msg=\"nonce replay protection enabled\" backend=redis ttl_secs=120", 5s));
  Chain c = MintChain(2);
  EXPECT_EQ(Http(a.port, "POST", "/verify", c.Body())->status, 200);
  EXPECT_EQ(Http(b.port, "POST", "/verify", c.Body())->status, 409);  // the other instance
  // The record is the prefix and the jti, expiring with the configured window.
  std::string_view inv = c.bundle.Invocation;
  auto first = inv.find('.');
  auto payload = encoding::Base64URLDecode(inv.substr(first + 1, inv.rfind('.') - first - 1));
  types::InvocationReceipt claims;
  ASSERT_TRUE(payload && types::DecodeInvocationReceipt(*payload, claims));
  auto ttl = (*redis)->Command({"TTL", "vek:nonce:" + claims.Jti});
  ASSERT_TRUE(ttl) << ttl.error().Text();
  EXPECT_GT(std::stoi(*ttl), 100);
  EXPECT_LE(std::stoi(*ttl), 120);
}

}  // namespace
}  // namespace vek::e2e
