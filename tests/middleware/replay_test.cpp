// The replay check on a jti the chain verifier decoded: for every valid invocation it is
// the jti the replay check's own decoder reads from the same text, so skipping the second
// decoding changes nothing.
#include "middleware/replay.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/text.h"
#include "mint/mint.h"
#include "nonce/memory_store.h"
#include "resolver/resolver.h"
#include "support/recorder.h"
#include "verify/chain.h"

namespace vek::middleware {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1750000000;

TEST(ReplayTest, ChainGivesTheJtiTheReplayCheckWouldDecode) {
  std::vector<mint::KeyPair> keys;
  for (int i = 1; i <= 2; ++i) keys.push_back(*mint::KeyPair::FromSeed(std::string(32, char(i))));
  auto resolver = resolver::New(100, 1h);
  ASSERT_TRUE(resolver);
  verify::Deps deps;
  deps.Resolver = resolver->get();
  deps.NowFunc = [] { return kNow; };

  // The same valid invocation with its jti member spelled in ways the decoding rules allow.
  struct Case {
    std::string name;
    std::string jti_member;  // replaces "jti":"inv:plain" in the payload
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", R"("jti":"inv:plain")", "inv:plain"},
      {"other letter case", R"("JTI":"inv:upper")", "inv:upper"},
      {"exact name wins over a folded one", R"("Jti":"inv:folded","jti":"inv:exact")", "inv:exact"},
      {"a repeated member is decoded over the earlier one", R"("jti":"inv:a","jti":"inv:b")",
       "inv:b"},
      {"escapes", R"("jti":"inv:\u0041\/\"q\"")", "inv:A/\"q\""},
      {"ill-formed UTF-8 becomes U+FFFD", "\"jti\":\"inv:\xff\"", "inv:\xef\xbf\xbd"},
      {"null leaves the earlier value", R"("jti":"inv:kept","jti":null)", "inv:kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<mint::DelegationSpec> specs(1);
    specs[0].issuer = &keys[0];
    specs[0].claims = mint::NewDelegation("/files", "user:alice", kNow);
    mint::InvocationSpec inv;
    inv.issuer = &keys[1];
    inv.claims = mint::NewInvocation("/files", "user:alice", kNow);
    inv.claims.Jti = "inv:plain";
    types::ChainBundle bundle = mint::MintChain(specs, inv);
    inv.claims.Iss = keys[1].DID();
    inv.claims.DrChain = {mint::ChainHash(bundle.Receipts[0])};
    std::string payload = mint::EncodeInvocation(inv.claims);
    std::size_t at = payload.find(R"("jti":"inv:plain")");
    ASSERT_NE(at, std::string::npos);
    payload.replace(at, std::string_view(R"("jti":"inv:plain")").size(), c.jti_member);
    inv.raw_payload = payload;
    bundle.Invocation = mint::MintInvocation(inv, bundle.Receipts);

    std::string jti;
    types::VerificationResult v = verify::Chain(Context::Background(), bundle, deps, &jti);
    ASSERT_TRUE(v.Valid) << types::EncodeResult(v);
    auto decoded = decodeInvocationJTI(bundle.Invocation);
    ASSERT_TRUE(decoded) << decoded.error().Text();
    EXPECT_EQ(jti, *decoded);
    EXPECT_EQ(jti, c.want);
  }
}

using testsupport::ResponseRecorder;

// What the check answers for a jti, fresh and replayed, and without one.
TEST(ReplayTest, CheckOnADecodedJti) {
  auto store = nonce::New(10, 3600s);
  ResponseRecorder first, again, empty;
  EXPECT_FALSE(CheckNonceReplayJTI(first, "inv:1", store.get()));
  EXPECT_EQ(first.code, 0);
  EXPECT_TRUE(CheckNonceReplayJTI(again, "inv:1", store.get()));
  EXPECT_EQ(again.code, 409);
  EXPECT_EQ(again.body,
            "{\"detail\":\"nonce replay detected: this invocation JTI has already been "
            "consumed\",\"error\":\"REPLAY_DETECTED\",\"suggestion\":\"Generate a new invocation "
            "with a unique jti.\"}\n");
  EXPECT_TRUE(CheckNonceReplayJTI(empty, "", store.get()));
  EXPECT_EQ(empty.code, 400);
  EXPECT_EQ(empty.body, "{\"error\":\"invocation must include a jti for replay protection\"}\n");
  ResponseRecorder none;
  EXPECT_FALSE(CheckNonceReplayJTI(none, "inv:2", nullptr));
}

}  // namespace
}  // namespace vek::middleware
