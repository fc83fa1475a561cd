// What a request can fill stays bounded in the running binary: an attacker's bundles, made
// to grow the service's state, its log or its disk, leave at most a bounded trace. Each
// test sends the attack, then holds the service's resident memory (VmRSS), its log output
// or its store directory to a bound, and prints what it measured.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "e2e/chains.h"
#include "e2e/fault_support.h"
#include "e2e/harness.h"

namespace vek::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// VmRSS once the answers just given have been let go.
long SettledRSS(int pid) {
  std::this_thread::sleep_for(500ms);
  return SettledProcStats(pid).rss_kb;
}

// Posts a verify body and returns the answer's status and the start of its body.
std::pair<int, std::string> Post(int port, const std::string& body) {
  auto r = Http(port, "POST", "/verify", body);
  if (!r) return {0, ""};
  return {r->status, r->body};
}

// What the directory holds, in the 4 KiB blocks the disk gives each file and directory.
std::uint64_t DiskBytes(const std::string& dir) {
  std::uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::uint64_t size = e.is_directory() ? 4096 : std::max<std::uint64_t>(e.file_size(), 1);
    n += (size + 4095) / 4096 * 4096;
  }
  return n;
}

struct Principals {
  mint::KeyPair root = mint::KeyPair::Generate();
  mint::KeyPair invoker = mint::KeyPair::Generate();
};

// One delegation from `p.root` (under the issuer `iss` when given) and an invocation by
// `p.invoker`; `grow` adds bulk to the delegation.
types::ChainBundle OneHop(const Principals& p, std::string iss = "", std::string jti = "",
                          std::size_t grow = 0) {
  std::vector<mint::DelegationSpec> specs(1);
  specs[0].issuer = &p.root;
  specs[0].claims = mint::NewDelegation("/files/read", "user:alice", Now());
  specs[0].claims.Iss = std::move(iss);
  if (grow > 0) specs[0].claims.CorrelationID = mint::NewJti("c:") + std::string(grow, 'c');
  mint::InvocationSpec inv;
  inv.issuer = &p.invoker;
  inv.claims = mint::NewInvocation("/files/read", "user:alice", Now());
  if (!jti.empty()) inv.claims.Jti = std::move(jti);
  return mint::MintChain(specs, inv);
}

// Each bundle names as its root issuer a did:web identifier of 600,000 distinct bytes on a
// private address: nothing is fetched and nothing verifies, yet the breaker used to keep
// every identifier and the log to carry each one whole.
TEST(Bounds, LongDidWebIssuersLeaveNoStateAndNoLog) {
  auto s = StartService(Unlimited());
  const int pid = s.proc->pid();
  Principals p;
  auto bundle = [&](int i) {
    return mint::EncodeVerifyRequest(
        OneHop(p, "did:web:127.0.0.1:" + std::to_string(i) + std::string(600000, 'a')), false);
  };
  ASSERT_EQ(Post(s.port, bundle(-1)).first, 200);  // first-use costs paid
  const long rss0 = SettledRSS(pid);
  const std::size_t log0 = s.proc->Stdout().size();
  for (int i = 0; i < 150; ++i) {
    auto [status, body] = Post(s.port, bundle(i));
    ASSERT_EQ(status, 200);
    ASSERT_NE(body.find("\"code\":\"UNRESOLVABLE_DID\""), std::string::npos) << body;
  }
  const long rss1 = SettledRSS(pid);
  std::this_thread::sleep_for(200ms);  // the log reaches us through a pipe
  const std::size_t logged = s.proc->Stdout().size() - log0;
  std::cout << "[ measured ] 150 bundles with 600 kB did:web issuers: RSS " << rss0 << " -> "
            << rss1 << " kB (+" << (rss1 - rss0) / kMiB << " MiB), log +" << logged << " bytes\n";
  EXPECT_LT(rss1 - rss0, 32 * kMiB);
  EXPECT_LT(logged, 2u << 20);
}

// Unsigned delegation receipts of 800 kB each, all distinct, under an invocation that does
// not decode: the verdict comes before any signature, and nothing of them may stay.
TEST(Bounds, LargeUnsignedReceiptsAreNotKept) {
  auto s = StartService(Unlimited());
  const int pid = s.proc->pid();
  mint::KeyPair key = mint::KeyPair::Generate();
  auto body = [&](int i) {
    types::DelegationReceipt d = mint::NewDelegation("/files/read", "user:alice", Now());
    d.Iss = key.DID();
    d.Aud = key.DID();
    d.CorrelationID = std::to_string(i) + std::string(600000, 'c');
    mint::JwsKnobs unsigned_;
    unsigned_.signature = "unsigned";
    types::ChainBundle b;
    b.Receipts = {mint::SignJWS(key, mint::EncodeDelegation(d), unsigned_)};
    b.Invocation = "e30.bm90IGpzb24.c2ln";  // {} . "not json" . "sig"
    return mint::EncodeVerifyRequest(b, false);
  };
  ASSERT_EQ(Post(s.port, body(-1)).first, 200);
  const long rss0 = SettledRSS(pid);
  for (int i = 0; i < 200; ++i) {
    auto [status, answer] = Post(s.port, body(i));
    ASSERT_EQ(status, 200);
    ASSERT_NE(answer.find("\"code\":\"MALFORMED_INVOCATION\""), std::string::npos) << answer;
  }
  const long rss1 = SettledRSS(pid);
  std::cout << "[ measured ] 200 unsigned 800 kB receipts: RSS " << rss0 << " -> " << rss1
            << " kB (+" << (rss1 - rss0) / kMiB << " MiB)\n";
  EXPECT_LT(rss1 - rss0, 64 * kMiB);
}

// Distinct chains whose second link is broken, each sent twice: a chain met again has its
// receipts remembered (so that a client repeating a broken chain is not decoded anew every
// time), but only in the small room kept for receipts nobody verified, whatever their number.
TEST(Bounds, BrokenChainsSentTwiceTakeOnlyTheirOwnRoom) {
  auto s = StartService(Unlimited());
  const int pid = s.proc->pid();
  mint::KeyPair root = mint::KeyPair::Generate(), mid = mint::KeyPair::Generate(),
                invoker = mint::KeyPair::Generate();
  auto body = [&](int i) {
    std::vector<mint::DelegationSpec> specs(2);
    specs[0].issuer = &root;
    specs[1].issuer = &mid;
    for (auto& spec : specs) {
      spec.claims = mint::NewDelegation("/files/read", "user:alice", Now());
      // About 13 kB held per receipt, text and claims: under the room's limit per entry.
      spec.claims.CorrelationID = std::to_string(i) + std::string(5000, 'c');
    }
    specs[1].prev = mint::Link::AsGiven;
    specs[1].claims.PrevDRHash = "sha256:" + std::string(64, '0');
    mint::InvocationSpec inv;
    inv.issuer = &invoker;
    inv.claims = mint::NewInvocation("/files/read", "user:alice", Now());
    return mint::EncodeVerifyRequest(mint::MintChain(specs, inv), false);
  };
  std::vector<std::string> bodies;
  for (int i = 0; i < 600; ++i) bodies.push_back(body(i));
  ASSERT_EQ(Post(s.port, body(-1)).first, 200);
  const long rss0 = SettledRSS(pid);
  for (const auto& b : bodies) {
    for (int round = 0; round < 2; ++round) {
      auto [status, answer] = Post(s.port, b);
      ASSERT_EQ(status, 200);
      ASSERT_NE(answer.find("\"code\":\"CHAIN_BREAK\""), std::string::npos) << answer;
    }
  }
  const long rss1 = SettledRSS(pid);
  // Held without a bound, the 1,200 receipts would take some 15 MB.
  std::cout << "[ measured ] 600 broken chains sent twice, 13 kB receipts: RSS " << rss0 << " -> "
            << rss1 << " kB (+" << (rss1 - rss0) / kMiB << " MiB)\n";
  EXPECT_LT(rss1 - rss0, 4 * kMiB);
}

// Valid chains whose invocations carry 600 kB jtis: the replay record keeps every jti for
// its window, but by a digest of fixed size, and a replay's log record carries the jti cut
// short.
TEST(Bounds, LongJtisInTheReplayRecordTakeFixedRoom) {
  auto s = StartService(Unlimited());
  const int pid = s.proc->pid();
  Principals p;
  auto body = [&](int i) {
    return mint::EncodeVerifyRequest(
        OneHop(p, "", "inv:" + std::to_string(i) + std::string(600000, 'j')), false);
  };
  ASSERT_EQ(Post(s.port, body(-1)).first, 200);
  const long rss0 = SettledRSS(pid);
  for (int i = 0; i < 150; ++i) {
    auto [status, answer] = Post(s.port, body(i));
    ASSERT_EQ(status, 200);
    ASSERT_EQ(answer.rfind("{\"valid\":true", 0), 0u) << answer;
  }
  const long rss1 = SettledRSS(pid);
  const std::size_t log0 = s.proc->Stdout().size();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Post(s.port, body(i)).first, 409);  // remembered
  ASSERT_EQ(WaitForLines(*s.proc, "msg=\"nonce replay detected\"", 10), 10u);
  const std::size_t logged = s.proc->Stdout().size() - log0;
  std::cout << "[ measured ] 150 valid chains with 600 kB jtis: RSS " << rss0 << " -> " << rss1
            << " kB (+" << (rss1 - rss0) / kMiB << " MiB); 10 replays of them: log +" << logged
            << " bytes\n";
  EXPECT_LT(rss1 - rss0, 32 * kMiB);
  EXPECT_LT(logged, 10u * 1024);
}

// The memory store holds STORE_MAX_BYTES: sixty distinct valid chains of 540 kB receipts
// leave at most that much behind.
TEST(Bounds, MemoryStoreHoldsItsBudget) {
  auto s = StartService(Unlimited({{"STORE_MAX_BYTES", std::to_string(4 << 20)}}));
  const int pid = s.proc->pid();
  Principals p;
  ASSERT_EQ(Post(s.port, mint::EncodeVerifyRequest(OneHop(p, "", "", 400000), false)).first, 200);
  const long rss0 = SettledRSS(pid);
  for (int i = 0; i < 60; ++i) {
    auto [status, answer] =
        Post(s.port, mint::EncodeVerifyRequest(OneHop(p, "", "", 400000), false));
    ASSERT_EQ(status, 200);
    ASSERT_EQ(answer.rfind("{\"valid\":true", 0), 0u) << answer;
  }
  const long rss1 = SettledRSS(pid);
  std::cout << "[ measured ] 60 valid chains of 540 kB receipts, memory store of 4 MiB: RSS "
            << rss0 << " -> " << rss1 << " kB (+" << (rss1 - rss0) / kMiB << " MiB)\n";
  EXPECT_LT(rss1 - rss0, 16 * kMiB);
}

// The directory store sweeps what expired when it opens and then holds STORE_MAX_BYTES on
// disk: one 540 kB receipt with line feeds put at twenty places of its signature (the
// decoder skips them, so each still verifies, each under a hash of its own) is sent under
// one jti; the puts past the budget are refused and the verdicts stay as they were.
TEST(Bounds, DirectoryStoreSweepsAndHoldsItsBudget) {
  std::string dir = ::testing::TempDir() + "/vek-e2e-bounds-" + std::to_string(::getpid());
  fs::remove_all(dir);
  // What an earlier run left: twenty expired receipts, and one live file of a mebibyte.
  const auto three_days_ago = fs::file_time_type::clock::now() - 72h;
  for (int i = 0; i < 20; ++i) {
    std::string digest = "dead" + std::string(58, 'a') + (i < 10 ? "0" : "") + std::to_string(i);
    fs::create_directories(dir + "/dead");
    std::string path = dir + "/dead/" + digest + ".jwt";
    std::ofstream(path) << std::string(540000, 'x');
    fs::last_write_time(path, three_days_ago);
  }
  fs::create_directories(dir + "/beef");
  std::ofstream(dir + "/beef/" + "beef" + std::string(60, 'b') + ".jwt")
      << std::string(1 << 20, 'y');
  const std::uint64_t disk0 = DiskBytes(dir);

  const std::uint64_t budget = 2 << 20;
  auto s =
      StartService(Unlimited({{"STORE_DIR", dir}, {"STORE_MAX_BYTES", std::to_string(budget)}}));
  const std::uint64_t disk_open = DiskBytes(dir);

  Principals p;
  types::ChainBundle base = OneHop(p, "", "inv:one-jti", 400000);
  std::vector<int> statuses;
  for (int v = 0; v < 20; ++v) {
    types::ChainBundle b = base;
    std::string& r = b.Receipts[0];
    r.insert(r.rfind('.') + 1 + 4 * v + 1, "\n");
    mint::InvocationSpec inv;
    inv.issuer = &p.invoker;
    inv.claims = mint::NewInvocation("/files/read", "user:alice", Now());
    inv.claims.Jti = "inv:one-jti";
    b.Invocation = mint::MintInvocation(inv, b.Receipts);
    statuses.push_back(Post(s.port, mint::EncodeVerifyRequest(b, false)).first);
  }
  const std::uint64_t disk1 = DiskBytes(dir);
  // A fresh chain once the store is full: valid, with a store warning.
  auto [status, answer] = Post(s.port, mint::EncodeVerifyRequest(OneHop(p, "", "", 400000), false));
  std::cout << "[ measured ] directory store, " << disk0 << " bytes before the start ("
            << disk0 - (1 << 20) - 2 * 4096 << " of them expired): " << disk_open
            << " after it; 20 line-feed variants of a 540 kB receipt under one jti: " << disk1
            << " bytes on disk (budget " << budget << ")\n";
  EXPECT_EQ(statuses.front(), 200);
  for (std::size_t v = 1; v < statuses.size(); ++v) EXPECT_EQ(statuses[v], 409) << v;
  EXPECT_FALSE(fs::exists(dir + "/dead")) << "the expired receipts were swept at the start";
  EXPECT_LE(disk1, budget);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer.rfind("{\"valid\":true", 0), 0u) << answer;
  EXPECT_NE(answer.find("could not be persisted: store: full: "), std::string::npos) << answer;
  fs::remove_all(dir);
}

// A flood of refused requests: every one is answered 429, but the log gets at most one
// record a second for the address, each counting those it leaves out.
TEST(Bounds, RateLimitRefusalsAreLoggedOnceASecond) {
  auto s = StartService({{"RATE_LIMIT_PER_IP", "1"}, {"RATE_LIMIT_GLOBAL", "1000000"}});
  const auto start = Clock::now();
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    auto r = Http(s.port, "GET", "/nowhere");
    ASSERT_TRUE(r);
    refused += r->status == 429;
    if (r->status == 429) {
      ASSERT_EQ(r->Header("retry-after"), "1");
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(200ms);
  const std::string out = s.proc->Stdout();
  const std::size_t lines = CountLines(out, "msg=\"per-IP rate limit exceeded\"");
  std::cout << "[ measured ] 200 requests in " << seconds
            << " s from one address at 1/s: " << refused << " refused, " << lines
            << " log records\n";
  EXPECT_GE(refused, 200 - 1 - static_cast<int>(seconds) - 1);
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<std::size_t>(seconds) + 1);
  // Only a record that follows left-out refusals counts them.
  if (lines > 1) {
    EXPECT_NE(out.find("suppressed="), std::string::npos);
  }
  EXPECT_EQ(out.find("suppressed=0"), std::string::npos);
}

}  // namespace
}  // namespace vek::e2e
