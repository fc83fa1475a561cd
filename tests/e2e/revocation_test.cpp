// Revocation end to end: the admin endpoint, the file-backed store across restarts and
// crashes, and the remote status list with readiness.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "anchor/tsa_fixture.h"
#include "e2e/chains.h"
#include "e2e/harness.h"

namespace vek::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string TempDir(const std::string& name) {
  std::string d = ::testing::TempDir() + "/vek-e2e-" + name + "-" + std::to_string(::getpid());
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

std::optional<Response> Revoke(int port, const std::string& body,
                               const std::string& auth = "Bearer s3cret") {
  std::vector<std::pair<std::string, std::string>> h;
  if (!auth.empty()) h.emplace_back("Authorization", auth);
  return Http(port, "POST", "/admin/revoke", body, h);
}

TEST(AdminRevoke, EdgeCasesThenVerifyFailsAsLocallyRevoked) {
  std::string dir = TempDir("admin");
  auto s = StartService(
      {{"VEK_ADMIN_TOKEN", "s3cret"}, {"REVOCATION_STORE_PATH", dir + "/sub/revoked.txt"}});
  for (const char* m : {"GET", "PUT", "post"}) {
    auto r = Http(s.port, m, "/admin/revoke", "", {{"Authorization", "Bearer s3cret"}});
    EXPECT_EQ(r->status, 405) << m;
    EXPECT_EQ(r->body, "") << m;
  }
  for (const char* auth : {"bearer s3cret", "Bearer  s3cret", "", "Bearer s3cre"}) {
    auto r = Revoke(s.port, "{\"status_list_index\":7}", auth);
    EXPECT_EQ(r->status, 401) << auth;
    EXPECT_EQ(r->body, "{\"error\":\"unauthorized\"}\n");
  }
  struct Case {
    std::string body;
    int status;
    std::string answer;  // checked when not empty
  } cases[] = {
      {"{\"status_list_index\": -1}", 400, ""},
      {"{\"status_list_index\": 1.5}", 400, ""},
      {"{\"status_list_index\": \"7\"}", 400, ""},
      {"", 400, "{\"error\":\"EOF\"}\n"},
      {"{\"pad\":\"" + std::string(2000, 'x') + "\",\"status_list_index\":1}", 400, ""},
      {"{\"status_list_index\": 7}" + std::string(2000, ' '), 200,
       "{\"revoked\":true,\"status_list_index\":7}\n"},
      {"{}", 400, "{\"error\":\"missing status_list_index\"}\n"},
      {"{\"index\": 0}", 400, "{\"error\":\"missing status_list_index\"}\n"},
      {"{\"status_list_index\": 0}", 200, "{\"revoked\":true,\"status_list_index\":0}\n"},
      {"{\"STATUS_LIST_INDEX\": 18446744073709551615}", 200,
       "{\"revoked\":true,\"status_list_index\":18446744073709551615}\n"},
      {"{\"status_list_index\": 18446744073709551616}", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = Revoke(s.port, c.body);
    ASSERT_TRUE(r) << c.body.substr(0, 40);
    EXPECT_EQ(r->status, c.status) << c.body.substr(0, 40) << " -> " << r->body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r->body, c.answer);
    }
    EXPECT_EQ(r->Header("content-type"), "application/json");
  }
  Chain revoked = MintChain(2, 7);
  auto r = Http(s.port, "POST", "/verify", revoked.Body());
  EXPECT_NE(r->body.find("\"code\":\"REVOKED\",\"message\":\"receipt[0] has been locally revoked "
                         "(status list index 7).\""),
            std::string::npos)
      << r->body;
  EXPECT_EQ(VerifyCode(s.port, MintChain(2, 8)), "VALID");
  EXPECT_EQ(s.proc->Stdout().find("s3cret"), std::string::npos);  // the token is never logged
  EXPECT_EQ(fs::status(dir + "/sub").permissions() & fs::perms::all, fs::perms::owner_all);

  // Without a token the endpoint refuses everything.
  auto bare = StartService();
  auto u = Revoke(bare.port, "{\"status_list_index\":1}");
  EXPECT_EQ(u->status, 503);
  EXPECT_EQ(u->body, "{\"error\":\"admin endpoint not configured — set VEK_ADMIN_TOKEN\"}\n");
}

TEST(AdminRevoke, RevocationsSurviveRestartAndCrash) {
  std::string path = TempDir("crash") + "/revoked.txt";
  std::map<std::string, std::string> env{{"VEK_ADMIN_TOKEN", "s3cret"},
                                         {"REVOCATION_STORE_PATH", path},
                                         {"RATE_LIMIT_PER_IP", "1e6"},
                                         {"RATE_LIMIT_GLOBAL", "1e6"}};
  std::vector<std::uint64_t> answered;
  {
    auto s = StartService(env);
    ASSERT_EQ(Revoke(s.port, "{\"status_list_index\":5}")->status, 200);
    s.proc->Signal(SIGTERM);
    ASSERT_EQ(s.proc->Wait(10s), 0);
  }
  {
    auto s = StartService(env);
    EXPECT_TRUE(s.proc->WaitForOutput("msg=\"revocation store loaded\"", 5s));
    EXPECT_EQ(VerifyCode(s.port, MintChain(1, 5)), "REVOKED");
    // Kill the process while revocations are being posted from several clients.
    std::atomic<std::uint64_t> next{1000};
    std::mutex mu;
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&] {
        for (;;) {
          std::uint64_t idx = next++;
          auto r = Revoke(s.port, "{\"status_list_index\":" + std::to_string(idx) + "}");
          if (!r) return;
          if (r->status == 200) {
            std::lock_guard lock(mu);
            answered.push_back(idx);
          }
        }
      });
    }
    // Killed in the middle of the revocations, once some have been answered.
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline;) {
      {
        std::lock_guard lock(mu);
        if (answered.size() > 5) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(s.proc->pid(), SIGKILL);
    for (auto& t : clients) t.join();
    s.proc->Wait(10s);
  }
  ASSERT_GT(answered.size(), 5u);
  auto s = StartService(env);
  for (std::uint64_t idx : answered) {
    EXPECT_EQ(VerifyCode(s.port, MintChain(1, idx)), "REVOKED") << idx;
  }
  EXPECT_EQ(VerifyCode(s.port, MintChain(1, 5)), "REVOKED");
}

TEST(StatusList, ReadinessAndFailClosed) {
  using anchor::testing::LoopbackHttpServer;
  std::atomic<bool> up{false};
  LoopbackHttpServer list([&](const LoopbackHttpServer::Received&) {
    LoopbackHttpServer::Answer a;
    if (!up) {
      a.status = 503;
      return a;
    }
    a.headers = {{"Content-Type", "application/octet-stream"}};
    a.body = std::string("\x80\x00", 2);  // index 0 revoked, 1..15 not
    return a;
  });
  auto s = StartService(
      {{"STATUS_LIST_BASE_URL", list.URL("/status/1")}, {"STATUS_CACHE_TTL_SECS", "300"}});
  EXPECT_TRUE(s.proc->WaitForOutput("msg=\"status list warm-up failed\"", 5s));
  auto r = Http(s.port, "GET", "/readyz");
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "{\"reason\":\"status_list_not_fetched\",\"status\":\"not_ready\"}\n");
  EXPECT_EQ(Http(s.port, "GET", "/healthz")->status, 200);

  EXPECT_EQ(VerifyCode(s.port, MintChain(1, 3)), "REVOCATION_CHECK_FAILED");
  EXPECT_EQ(VerifyCode(s.port, MintChain(1)), "VALID");  // no index, no lookup

  up = true;
  EXPECT_EQ(VerifyCode(s.port, MintChain(1, 3)), "VALID");
  EXPECT_EQ(VerifyCode(s.port, MintChain(2, 0)), "REVOKED");
  r = Http(s.port, "GET", "/readyz");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"status\":\"ready\"}\n");
}

}  // namespace
}  // namespace vek::e2e
