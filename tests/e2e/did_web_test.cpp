// did:web issuers on a private network, end to end: the identity and its document made by
// vekctl, the document served over TLS on 127.0.0.1 under a throw-away certificate
// authority, and the built service, which admits that host only through its settings.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/chains.h"
#include "e2e/harness.h"
#include "mint/mint.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace vek::e2e {
namespace {

using namespace std::chrono_literals;

class DidWebE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testsupport::TestHttpServer::Start(
        [this](net::ResponseWriter& w, net::Request& r) {
          std::string body;
          {
            std::lock_guard lock(mu_);
            paths_.push_back(r.path);
            body = r.path == "/agents/a1/did.json" ? document_ : "";
          }
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(body.empty() ? 404 : 200);
          (void)w.Write(body);
        },
        {});
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);

    // The agent's did:web identity and document, as an operator makes them.
    const std::string key_file = dir_ / "agent.pem";
    { std::ofstream(key_file) << *agent_.ToPEM(); }
    ASSERT_EQ(::chmod(key_file.c_str(), 0600), 0);
    const std::string host = "127.0.0.1:" + std::to_string(server_->Port());
    did_ = "did:web:127.0.0.1%3A" + std::to_string(server_->Port()) + ":agents:a1";
    Process vekctl(CliBinary(), {},
                   {"did", "--web", host + "/agents/a1", key_file, "--out", dir_ / "did.json"});
    ASSERT_EQ(vekctl.Wait(30s), 0) << vekctl.Stderr();
    ASSERT_TRUE(vekctl.WaitForOutput(did_ + "\n", 5s)) << vekctl.Stdout();
    std::ifstream doc(dir_ / "did.json");
    std::lock_guard lock(mu_);
    document_.assign(std::istreambuf_iterator<char>(doc), {});
    ASSERT_NE(document_.find(did_), std::string::npos) << document_;
  }

  // root (did:key) -> agent (did:web) -> tool, which invokes.
  Chain MintWebChain() {
    Chain c;
    c.keys = {root_, agent_, tool_};
    std::vector<mint::DelegationSpec> specs(2);
    specs[0].issuer = &root_;
    specs[0].claims = mint::NewDelegation("/files/read", "user:alice", Now());
    specs[0].claims.Aud = did_;
    specs[1].issuer = &agent_;
    specs[1].claims = mint::NewDelegation("/files/read", "user:alice", Now());
    specs[1].claims.Iss = did_;
    mint::InvocationSpec inv;
    inv.issuer = &tool_;
    inv.claims = mint::NewInvocation("/files/read", "user:alice", Now());
    c.bundle = mint::MintChain(specs, inv);
    return c;
  }

  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::TestHttpServer> server_;
  mint::KeyPair root_ = mint::KeyPair::Generate();
  mint::KeyPair agent_ = mint::KeyPair::Generate();
  mint::KeyPair tool_ = mint::KeyPair::Generate();
  std::string did_;
  std::mutex mu_;
  std::string document_;
  std::vector<std::string> paths_;
};

TEST_F(DidWebE2E, LoopbackIssuerIsRefusedUntilTheSettingsAdmitItAndTrustItsAuthority) {
  // Without the settings: refused before any request, and the log says what would admit it.
  {
    auto s = StartService();
    EXPECT_EQ(VerifyCode(s.port, MintWebChain()), "UNRESOLVABLE_DID");
    EXPECT_TRUE(s.proc->WaitForOutput("msg=\"did:web SSRF blocked\" did=" + did_ +
                                          " host=127.0.0.1 address=127.0.0.1 "
                                          "admit_with=\"DID_WEB_PRIVATE_RANGES=127.0.0.1/32\"\n",
                                      5s))
        << s.proc->Stdout();
    EXPECT_TRUE(Paths().empty());
  }
  // Private ranges that leave loopback out change nothing.
  {
    auto s = StartService({{"DID_WEB_PRIVATE_RANGES", "10.0.0.0/8,192.168.0.0/16"},
                           {"DID_WEB_CA_FILE", server_->CAFile()}});
    EXPECT_EQ(VerifyCode(s.port, MintWebChain()), "UNRESOLVABLE_DID");
    EXPECT_TRUE(Paths().empty());
  }
  // Both settings: the document is fetched over TLS and the chain verifies.
  auto s = StartService(
      {{"DID_WEB_PRIVATE_RANGES", "127.0.0.1/32"}, {"DID_WEB_CA_FILE", server_->CAFile()}});
  EXPECT_TRUE(s.proc->WaitForOutput("msg=\"did:web private network settings\"", 5s))
      << s.proc->Stdout();
  Chain chain = MintWebChain();
  auto r = Http(s.port, "POST", "/verify", chain.Body());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.rfind("{\"valid\":true", 0), 0u) << r->body;
  EXPECT_EQ(Paths(), std::vector<std::string>{"/agents/a1/did.json"});
}

TEST_F(DidWebE2E, BadSettingsStopTheStart) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string record;
  } cases[] = {
      {{{"DID_WEB_PRIVATE_RANGES", "0.0.0.0/0"}},
       "msg=\"resolver init failed\" error=\"resolver: DID_WEB_PRIVATE_RANGES: address range "
       "\\\"0.0.0.0/0\\\" is not inside a private or reserved block\""},
      {{{"DID_WEB_CA_FILE", dir_ / "agent.pem"}},
       "msg=\"resolver init failed\" error=\"resolver: DID_WEB_CA_FILE: \\\"" +
           (dir_ / "agent.pem") + "\\\" holds no PEM certificate\""},
  };
  for (auto& c : cases) {
    c.env["LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(FreePort());
    Process p(ServiceBinary(), c.env);
    ASSERT_EQ(p.Wait(20s), 1) << c.record;
    EXPECT_TRUE(p.WaitForOutput(c.record, 5s)) << p.Stdout();
  }
}

}  // namespace
}  // namespace vek::e2e
