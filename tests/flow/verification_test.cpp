// The replay check on a jti the chain verifier decoded: for every valid invocation it is
// the jti the replay check's own decoder reads from the same text, so skipping the second
// decoding changes nothing. And the one writer: every outcome's answer on both kinds of
// route, byte for byte.
#include "flow/verification.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/text.h"
#include "mint/mint.h"
#include "nonce/memory_store.h"
#include "receipt/compact.h"
#include "resolver/resolver.h"
#include "support/recorder.h"
#include "verify/chain.h"

namespace vek::flow {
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
    inv.claims.DrChain = {receipt::computeChainHash(bundle.Receipts[0])};
    std::string payload = mint::EncodeInvocation(inv.claims);
    std::size_t at = payload.find(R"("jti":"inv:plain")");
    ASSERT_NE(at, std::string::npos);
    payload.replace(at, std::string_view(R"("jti":"inv:plain")").size(), c.jti_member);
    inv.raw_payload = payload;
    bundle.Invocation = mint::MintInvocation(inv, bundle.Receipts);

    verify::Facts facts;
    types::VerificationResult v = verify::Chain(Context::Background(), bundle, deps, &facts);
    ASSERT_TRUE(v.Valid) << types::EncodeResult(v);
    const std::string& jti = facts.Invocation.Jti;
    auto decoded = receipt::decodeInvocationJTI(bundle.Invocation);
    ASSERT_TRUE(decoded) << decoded.error().Text();
    EXPECT_EQ(jti, *decoded);
    EXPECT_EQ(jti, c.want);
  }
}

using testsupport::ResponseRecorder;

// What the check answers for an invocation, fresh and replayed, and without a jti.
TEST(ReplayTest, CheckOnWhatChainEstablished) {
  auto store = nonce::New(10, 3600s);
  verify::Facts facts;
  facts.Invocation.Jti = "inv:1";
  facts.Invocation.Iat = kNow;
  facts.Now = kNow;
  ResponseRecorder first, again, empty;
  EXPECT_FALSE(CheckNonceReplayFacts(first, facts, store.get()));
  EXPECT_EQ(first.code, 0);
  EXPECT_TRUE(CheckNonceReplayFacts(again, facts, store.get()));
  EXPECT_EQ(again.code, 409);
  EXPECT_EQ(again.body,
            "{\"detail\":\"nonce replay detected: this invocation JTI has already been "
            "consumed\",\"error\":\"REPLAY_DETECTED\",\"suggestion\":\"Generate a new invocation "
            "with a unique jti.\"}\n");
  facts.Invocation.Jti.clear();
  EXPECT_TRUE(CheckNonceReplayFacts(empty, facts, store.get()));
  EXPECT_EQ(empty.code, 400);
  EXPECT_EQ(empty.body, "{\"error\":\"invocation must include a jti for replay protection\"}\n");
  ResponseRecorder none;
  facts.Invocation.Jti = "inv:2";
  EXPECT_FALSE(CheckNonceReplayFacts(none, facts, nullptr));
}

// Given only the invocation's text, the check reads its iat too and judges it on the clock:
// an invocation issued now passes, one without an iat is too old.
TEST(ReplayTest, CheckOnTheInvocationTextReadsItsIat) {
  auto key = *mint::KeyPair::FromSeed(std::string(32, '\x07'));
  const std::int64_t now =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  types::InvocationReceipt inv = mint::NewInvocation("/files", "user:alice", now);
  auto store = nonce::New(10, 3600s);
  ResponseRecorder fresh, replay, no_iat;
  EXPECT_FALSE(
      CheckNonceReplay(fresh, mint::SignJWS(key, mint::EncodeInvocation(inv)), store.get()));
  EXPECT_TRUE(
      CheckNonceReplay(replay, mint::SignJWS(key, mint::EncodeInvocation(inv)), store.get()));
  EXPECT_EQ(replay.code, 409);
  inv.Jti = "inv:without-iat";
  inv.Iat = 0;
  EXPECT_TRUE(
      CheckNonceReplay(no_iat, mint::SignJWS(key, mint::EncodeInvocation(inv)), store.get()));
  EXPECT_EQ(no_iat.code, 409);
  EXPECT_NE(no_iat.body.find("\"error\":\"INVOCATION_TOO_OLD\""), std::string::npos) << no_iat.body;
}

// The whole step on the verifier's clock: the same bundle over a chain that outlives the
// window is refused as long as it verifies, and one whose chain expires first is kept until
// then. Before the record kept jtis past the window, the second check here was accepted.
TEST(ReplayTest, ABundleIsNotAcceptedTwiceWhileItsChainVerifies) {
  std::vector<mint::KeyPair> keys;
  for (int i = 1; i <= 2; ++i) keys.push_back(*mint::KeyPair::FromSeed(std::string(32, char(i))));
  auto resolver = resolver::New(100, 1h);
  ASSERT_TRUE(resolver);
  std::int64_t clock = kNow;
  verify::Deps deps;
  deps.Resolver = resolver->get();
  deps.NowFunc = [&clock] { return clock; };
  auto bundle = [&](std::int64_t iat, std::int64_t exp) {
    std::vector<mint::DelegationSpec> specs(1);
    specs[0].issuer = &keys[0];
    specs[0].claims = mint::NewDelegation("/files", "user:alice", kNow);
    specs[0].claims.Exp = exp;
    mint::InvocationSpec inv;
    inv.issuer = &keys[1];
    inv.claims = mint::NewInvocation("/files", "user:alice", iat);
    return mint::MintChain(specs, inv);
  };
  struct Step {
    std::int64_t at;  // after kNow
    std::string want;
  };
  struct Case {
    std::string name;
    std::int64_t iat, exp;  // after kNow
    std::vector<Step> steps;
  };
  using K = Outcome::Kind;
  auto name = [](K k) {
    switch (k) {
      case K::Valid:
        return "valid";
      case K::Invalid:
        return "invalid";
      case K::Replay:
        return "replay";
      case K::InvocationTooOld:
        return "too old";
      case K::InvocationFromFuture:
        return "from the future";
      default:
        return "other";
    }
  };
  const std::vector<Case> cases = {
      {"a chain of an hour, window 10 s, cap 100 s",
       0,
       3600,
       {{0, "valid"}, {9, "replay"}, {10, "replay"}, {99, "replay"}, {100, "too old"}}},
      {"a chain of 30 s: kept until it expires",
       0,
       30,
       {{0, "valid"}, {30, "replay"}, {31, "invalid"}}},
      {"issued 100 s before its first use", -100, 3600, {{0, "too old"}, {1, "too old"}}},
      {"issued 61 s ahead", 61, 3600, {{0, "from the future"}, {1, "valid"}, {2, "replay"}}},
  };
  for (const Case& c : cases) {
    auto store = nonce::New(100, 10s, 100s);
    const types::ChainBundle b = bundle(kNow + c.iat, kNow + c.exp);
    for (const Step& st : c.steps) {
      clock = kNow + st.at;
      Outcome out = VerifyBundle(Context::Background(), b, deps, store.get());
      EXPECT_EQ(name(out.kind), st.want) << c.name << " at +" << st.at << ": " << out.detail;
    }
  }
}

// Each outcome as /verify and as a protected route answer it.
TEST(AnswerTest, EveryOutcomeOnEveryRoute) {
  using Kind = Outcome::Kind;
  Outcome valid;
  valid.verdict.Valid = true;
  valid.verdict.Context.emplace().RootPrincipal = "did:key:z<root>";
  Outcome invalid;
  invalid.kind = Kind::Invalid;
  invalid.verdict = types::Invalid("CHAIN_BREAK", "m", "s");
  const std::string valid_body =
      "{\"valid\":true,\"context\":{\"root_principal\":\"did:key:z\\u003croot\\u003e\","
      "\"leaf_policy\":{},\"chain_depth\":0}}\n";
  const std::string invalid_body =
      "{\"valid\":false,\"error\":{\"code\":\"CHAIN_BREAK\",\"message\":\"m\","
      "\"suggestion\":\"s\"}}\n";
  constexpr std::string_view kJSON = "application/json";
  constexpr std::string_view kText = "text/plain; charset=utf-8";

  struct Case {
    std::string name;
    Outcome outcome;
    Route route;
    int status;  // 0: nothing written
    std::string_view content_type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"valid on /verify", valid, Route::Verify, 200, kJSON, valid_body},
      {"valid on a protected route", valid, Route::Protected, 0, "", ""},
      {"invalid on /verify", invalid, Route::Verify, 200, kJSON, invalid_body},
      {"invalid on a protected route", invalid, Route::Protected, 403, kJSON, invalid_body},
      {"undecodable body", Outcome::Of(Kind::UndecodableBundle, "EOF"), Route::Verify, 400, kJSON,
       "{\"error\":\"EOF\"}\n"},
      {"undecodable header", Outcome::Of(Kind::UndecodableBundle, "EOF"), Route::Protected, 400,
       kText, "{\"error\":\"X-VEK-Bundle header is not valid base64url JSON\"}\n"},
      {"missing header", Outcome::Of(Kind::MissingBundle), Route::Protected, 401, kJSON,
       "{\"error\":\"Missing X-VEK-Bundle header — VEK verification is required on this "
       "route.\"}\n"},
      {"undecodable jti", Outcome::Of(Kind::UndecodableJTI), Route::Protected, 400, kText,
       "{\"error\":\"cannot decode invocation JTI\"}\n"},
      {"missing jti", Outcome::Of(Kind::MissingJTI), Route::Verify, 400, kText,
       "{\"error\":\"invocation must include a jti for replay protection\"}\n"},
      {"replay", Outcome::Of(Kind::Replay, "seen <before>"), Route::Protected, 409, kJSON,
       "{\"detail\":\"seen \\u003cbefore\\u003e\",\"error\":\"REPLAY_DETECTED\",\"suggestion\":"
       "\"Generate a new invocation with a unique jti.\"}\n"},
      {"too old", Outcome::Of(Kind::InvocationTooOld, "iat 5 is old: too old"), Route::Protected,
       409, kJSON,
       "{\"detail\":\"iat 5 is old: too old\",\"error\":\"INVOCATION_TOO_OLD\",\"suggestion\":"
       "\"Mint a new invocation (a fresh jti and iat) and send it at once.\"}\n"},
      {"from the future", Outcome::Of(Kind::InvocationFromFuture, "ahead"), Route::Verify, 409,
       kJSON,
       "{\"detail\":\"ahead\",\"error\":\"INVOCATION_FROM_FUTURE\",\"suggestion\":\"Check the "
       "invoker's clock, then mint a new invocation and send it at once.\"}\n"},
      {"replay record unavailable", Outcome::Of(Kind::ReplayRecordUnavailable, "nonce: down"),
       Route::Verify, 503, kJSON,
       "{\"detail\":\"nonce: down\",\"error\":\"NONCE_STORE_EXHAUSTED\",\"suggestion\":\"Retry "
       "after a short delay — the nonce store is temporarily at capacity.\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w;
    WriteAnswer(w, c.route, c.outcome);
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(w.headers.Get("Content-Type"), c.content_type);
    EXPECT_EQ(w.body, c.body);
  }
}

}  // namespace
}  // namespace vek::flow
