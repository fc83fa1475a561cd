// The verified-receipt cache: what it holds and evicts, and that verdicts never change with
// it: a tampered text or a differently resolved key is never served from it, failures are
// never remembered.
#include "verify/verified_cache.h"

#include <gtest/gtest.h>

#include "verify/decoded_cache.h"

#include <chrono>
#include <mutex>

#include "base/text.h"
#include "mint/mint.h"
#include "resolver/resolver.h"
#include "resolver/testing.h"
#include "support/tls_server.h"
#include "verify/chain.h"
#include "verify/jws.h"
#include "verify/values.h"

namespace vek::verify {
namespace {

using namespace std::chrono_literals;
using mint::KeyPair;

using fixtures::kNow;

encoding::Sha256Digest D(int i) { return encoding::Sha256(text::Cat("text ", i)); }
Ed25519PublicKey K(int i) {
  Ed25519PublicKey k{};
  k[0] = static_cast<std::uint8_t>(i);
  k[31] = 0x42;
  return k;
}

TEST(VerifiedCacheTest, HoldsExactPairsOnly) {
  VerifiedCache c(100);
  c.Add(D(1), K(1));
  EXPECT_TRUE(c.Contains(D(1), K(1)));
  EXPECT_FALSE(c.Contains(D(1), K(2)));  // the same text under another key
  EXPECT_FALSE(c.Contains(D(2), K(1)));  // another text under the same key
  c.Add(D(1), K(1));                     // twice is once
  EXPECT_EQ(c.Len(), 1u);
}

TEST(VerifiedCacheTest, NeverHoldsMoreThanItsCapacity) {
  for (std::size_t cap : {0u, 1u, 3u, 8u, 20u, 1000u}) {
    SCOPED_TRACE(cap);
    VerifiedCache c(cap);
    EXPECT_LE(c.Capacity(), cap);
    EXPECT_GT(c.Capacity() + 8, cap);  // whole sets of eight, at most one set short
    for (int i = 0; i < 5000; ++i) c.Add(D(i), K(i % 3));
    EXPECT_LE(c.Len(), cap);
    EXPECT_EQ(c.Len(), c.Capacity());
    // The latest addition is always held.
    EXPECT_EQ(c.Contains(D(4999), K(4999 % 3)), cap > 0);
  }
}

TEST(VerifiedCacheTest, EvictsTheLeastRecentlyUsed) {
  VerifiedCache c(3);  // one set of three
  c.Add(D(1), K(0));
  c.Add(D(2), K(0));
  c.Add(D(3), K(0));
  EXPECT_TRUE(c.Contains(D(1), K(0)));  // 1 is now more recent than 2
  c.Add(D(4), K(0));
  EXPECT_TRUE(c.Contains(D(1), K(0)));
  EXPECT_FALSE(c.Contains(D(2), K(0)));
  EXPECT_TRUE(c.Contains(D(3), K(0)));
  EXPECT_TRUE(c.Contains(D(4), K(0)));
}

TEST(DecodedReceiptCacheTest, FindsOnlyTheSameTextAndStaysBounded) {
  DecodedReceiptCache c(4);  // one set: every text competes for the same four places
  auto add = [&](std::string text) {
    auto claims = std::make_shared<types::DelegationClaims>();
    ASSERT_TRUE(types::DecodeDelegationClaims(text::Cat(R"({"jti":"dr:)", text, R"("})"), *claims));
    c.Add(text, encoding::Sha256(text), claims);
  };
  for (std::string t : {"a.b.c", "a.b.d", "a.b.e", "a.b.f"}) add(t);
  for (std::string t : {"a.b.c", "a.b.d", "a.b.e", "a.b.f"}) {
    auto e = c.Get(t);
    ASSERT_NE(e, nullptr) << t;
    EXPECT_EQ(e->text, t);
    EXPECT_EQ(e->digest, encoding::Sha256(t));
    EXPECT_EQ(e->claims->Jti, "dr:" + t);
  }
  EXPECT_EQ(c.Get("a.b.g"), nullptr);
  EXPECT_EQ(c.Get("a.b.c "), nullptr);  // one byte more
  EXPECT_EQ(c.Get("a.b."), nullptr);
  ASSERT_NE(c.Get("a.b.c"), nullptr);  // c becomes the most recently used, d the least
  ASSERT_NE(c.Get("a.b.e"), nullptr);
  ASSERT_NE(c.Get("a.b.f"), nullptr);
  add("a.b.g");
  EXPECT_EQ(c.Get("a.b.d"), nullptr);
  EXPECT_NE(c.Get("a.b.g"), nullptr);
  EXPECT_NE(c.Get("a.b.c"), nullptr);

  DecodedReceiptCache none(0);
  none.Add("x", encoding::Sha256("x"), std::make_shared<types::DelegationClaims>());
  EXPECT_EQ(none.Get("x"), nullptr);
  // Texts that differ anywhere hash apart (the hash only finds; equality decides).
  EXPECT_NE(TextHash(std::string(1000, 'x')), TextHash(std::string(999, 'x') + "y"));
  EXPECT_NE(TextHash("abc"), TextHash("abd"));
}

// Texts missed once are told apart from texts missed again, so that a chain used for a
// single call is never copied in; a held text is simply found.
TEST(DecodedReceiptCacheTest, TellsASecondMissFromAFirst) {
  DecodedReceiptCache c(4);  // one set
  bool again = true;
  EXPECT_EQ(c.Get("a.b.c", again), nullptr);
  EXPECT_FALSE(again);
  EXPECT_EQ(c.Get("a.b.d", again), nullptr);
  EXPECT_FALSE(again);
  EXPECT_EQ(c.Get("a.b.c", again), nullptr);
  EXPECT_TRUE(again);
  c.Add("a.b.c", encoding::Sha256("a.b.c"), std::make_shared<types::DelegationClaims>());
  EXPECT_NE(c.Get("a.b.c", again), nullptr);
  // The record of misses is bounded: enough other texts in the set push an old one out.
  for (int i = 0; i < 64; ++i) c.Get(text::Cat("x.y.", i), again);
  EXPECT_EQ(c.Get("a.b.d", again), nullptr);
  EXPECT_FALSE(again);
}

// The byte budget binds as the entry count does: texts and what they decoded to are
// charged, the least recently used make room, and an entry over a set's share is never held
// (the default budget, 8 MiB over 256 sets, holds receipts of about ten kilobytes).
TEST(DecodedReceiptCacheTest, ByteBudgetBoundsTextsAndClaims) {
  auto claimsWith = [](std::size_t tools, std::size_t tool_len) {
    auto claims = std::make_shared<types::DelegationClaims>();
    claims->Policy.AllowedTools.assign(tools, std::string(tool_len, 't'));
    return claims;
  };
  // The payload the claims' strings view, and strings that had to be unescaped.
  auto claimsOf = [](std::string payload) {
    auto claims = std::make_shared<types::DelegationClaims>();
    EXPECT_TRUE(types::DecodeDelegationClaims(std::move(payload), *claims));
    return claims;
  };
  const std::string text(1000, 'r');
  auto small = claimsWith(0, 0);
  const std::size_t one = EntryBytes(text + 'a', *small);  // every entry below is charged this
  EXPECT_GE(one, text.size());
  // Claims are charged for what they own: many short strings cost more than their text.
  const std::size_t bare = EntryBytes(text, *small);
  EXPECT_GE(EntryBytes(text, *claimsWith(1000, 1)), bare + 1000 * sizeof(std::string));
  EXPECT_GE(EntryBytes(text, *claimsWith(2, 5000)), bare + 10000);
  EXPECT_GE(EntryBytes(text, *claimsOf(text::Cat(R"({"iss":")", std::string(5000, 'i'), R"("})"))),
            bare + 5000);
  EXPECT_GE(
      EntryBytes(text, *claimsOf(text::Cat(R"({"iss":")", std::string(5000, 'i'), R"(\n"})"))),
      bare + 10000);  // the payload, and the unescaped copy of the string

  DecodedReceiptCache c(4, 3 * one);  // one set, room for three such entries
  for (char k : {'a', 'b', 'c', 'd'}) {
    std::string t = text + k;
    c.Add(t, encoding::Sha256(t), small);
    EXPECT_LE(c.Bytes(), 3 * one);
  }
  EXPECT_EQ(c.Get(text + 'a'), nullptr);  // the least recently used made room
  EXPECT_NE(c.Get(text + 'd'), nullptr);
  std::string big = text + 'e';
  c.Add(big, encoding::Sha256(big), claimsWith(1, 3 * one));
  EXPECT_EQ(c.Get(big), nullptr);
  EXPECT_NE(c.Get(text + 'd'), nullptr);

  DecodedReceiptCache defaults(kDefaultDecodedReceiptEntries);
  EXPECT_EQ(defaults.MaxEntryBytes(), kDefaultDecodedReceiptBytes / 256);
  std::string receipt(10000, 'x');
  defaults.Add(receipt, encoding::Sha256(receipt), small);
  EXPECT_NE(defaults.Get(receipt), nullptr);
  std::string huge(800000, 'x');
  defaults.Add(huge, encoding::Sha256(huge), small);
  EXPECT_EQ(defaults.Get(huge), nullptr);
  EXPECT_LT(defaults.Bytes(), 20000u);
}

// Unsigned text has an area of its own: it is found like any other, is worth a place among
// the verified once it verifies, and however much of it comes, it never pushes out a receipt
// that verified nor takes more than its share of the budget.
TEST(DecodedReceiptCacheTest, UnverifiedTextKeepsToItsOwnArea) {
  const std::string text(1000, 'r');
  auto claims = std::make_shared<types::DelegationClaims>();
  const std::size_t one = EntryBytes(text + 'a', *claims);
  // 64 entries: 16 main sets, one set of four for unverified text; bytes for four entries in
  // each main set and for two in the other area (a thirty-second of the budget).
  DecodedReceiptCache c(64, 64 * one);
  std::vector<std::string> verified;
  for (int i = 0; i < 8; ++i) {
    verified.push_back(text::Cat(text, "v", i));
    c.Add(verified.back(), encoding::Sha256(verified.back()), claims);
  }
  const std::size_t held = c.Bytes();
  const std::string broken = text + "b";
  c.AddUnverified(broken, encoding::Sha256(broken), claims);
  bool worth = false;
  auto e = c.Get(broken, worth);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->digest, encoding::Sha256(broken));
  EXPECT_TRUE(worth);  // found among the unverified: worth a verified place once it verifies
  for (int i = 0; i < 1000; ++i) {
    std::string junk = text::Cat(text, "u", i);
    c.AddUnverified(junk, encoding::Sha256(junk), claims);
  }
  for (const auto& t : verified) {
    ASSERT_NE(c.Get(t, worth), nullptr);
    EXPECT_FALSE(worth);
  }
  EXPECT_LE(c.Bytes(), held + 2 * one);
  EXPECT_EQ(c.Get(broken), nullptr);  // pushed out by the unverified text that came later

  // A cache too small for an area of its own keeps no unverified text.
  DecodedReceiptCache small(8);
  small.AddUnverified(broken, encoding::Sha256(broken), claims);
  EXPECT_EQ(small.Get(broken), nullptr);
}

// A did:web issuer whose document the test rotates, and did:key principals.
class CachedVerificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 1; i <= 4; ++i) p_.push_back(*KeyPair::FromSeed(std::string(32, char(i))));
    web_key_ = p_[0];
    testsupport::TestHttpServer::Options opts;
    opts.dns_names = {"issuer.test"};
    auto server = testsupport::TestHttpServer::Start(
        [this](net::ResponseWriter& w, net::Request&) {
          std::lock_guard lock(mu_);
          w.Header().Set("Content-Type", "application/json");
          (void)w.Write(text::Cat(R"({"id":"did:web:issuer.test","verificationMethod":[{"type":)",
                                  R"("Ed25519VerificationKey2020","publicKeyMultibase":")",
                                  web_key_.DID().substr(std::string_view("did:key:").size()),
                                  R"("}]})"));
        },
        opts);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    resolver::TestOptions t;
    t.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    t.lookup = [](const Context&, std::string_view) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"203.0.113.10"};
    };
    t.connect_to = [this](const resolver::IPAddr&, std::uint16_t) {
      return std::pair<std::string, std::uint16_t>{"127.0.0.1", server_->Port()};
    };
    t.ca_file = server_->CAFile();
    auto r = resolver::NewForTest(100, 1h, 1000, 1s, t);
    ASSERT_TRUE(r) << r.error().Text();
    resolver_ = *r;
  }

  // The document names another key from now on, and the cached resolution has expired.
  void Rotate(const KeyPair& to) {
    std::lock_guard lock(mu_);
    web_key_ = to;
    now_ += 2h;
  }

  Status Verify(std::string_view compact, std::string_view iss, VerifiedCache* cache) {
    auto digest = encoding::Sha256(compact);
    return verifyJWTSignature(Context::Background(), compact, iss, *resolver_, cache, &digest);
  }

  std::vector<KeyPair> p_;
  std::mutex mu_;
  KeyPair web_key_ = KeyPair::Generate();
  resolver::Resolver::Clock::time_point now_ = resolver::Resolver::Clock::now();
  std::unique_ptr<testsupport::TestHttpServer> server_;
  std::shared_ptr<resolver::Resolver> resolver_;
};

TEST_F(CachedVerificationTest, ARotatedKeyIsNeverServedFromTheCache) {
  const std::string iss = "did:web:issuer.test";
  auto claims = mint::NewDelegation("/files", "user:alice", kNow);
  claims.Iss = iss;
  const std::string receipt = mint::SignJWS(p_[0], mint::EncodeDelegation(claims));
  VerifiedCache cache(100);
  ASSERT_TRUE(Verify(receipt, iss, &cache));
  ASSERT_TRUE(Verify(receipt, iss, &cache));  // from the cache
  EXPECT_EQ(cache.Len(), 1u);

  // The same bytes, but the issuer now resolves to another key: computed again, and refused.
  Rotate(p_[1]);
  Status st = Verify(receipt, iss, &cache);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Ed25519 signature verification failed");
  EXPECT_EQ(cache.Len(), 1u);  // the failure left nothing behind

  // Rotated back, the remembered pair applies again.
  Rotate(p_[0]);
  EXPECT_TRUE(Verify(receipt, iss, &cache));
}

TEST_F(CachedVerificationTest, FailuresAreNotRemembered) {
  VerifiedCache cache(100);
  auto claims = mint::NewDelegation("/files", "user:alice", kNow);
  claims.Iss = p_[0].DID();
  mint::JwsKnobs knobs;
  knobs.sign_with = &p_[1];  // signed with the wrong key
  const std::string forged = mint::SignJWS(p_[0], mint::EncodeDelegation(claims), knobs);
  knobs = {};
  knobs.non_canonical_s = true;  // passes the curve arithmetic in lenient libraries only
  const std::string high_s = mint::SignJWS(p_[0], mint::EncodeDelegation(claims), knobs);
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(Verify(forged, claims.Iss, &cache));
    EXPECT_FALSE(Verify(high_s, claims.Iss, &cache));
  }
  EXPECT_EQ(cache.Len(), 0u);
}

// Whole chains, with both receipt caches warm from the valid chain: a receipt changed in
// any byte is decoded and checked afresh, and every verdict is the one given without them.
TEST_F(CachedVerificationTest, ChainVerdictsAreTheSameWithAWarmCache) {
  auto chainWith = [&](std::function<void(std::vector<mint::DelegationSpec>&)> edit) {
    std::vector<mint::DelegationSpec> specs(3);
    for (int i = 0; i < 3; ++i) {
      specs[i].issuer = &p_[i];
      specs[i].claims = mint::NewDelegation("/files", "user:alice", kNow);
      specs[i].claims.Jti = text::Cat("dr:", i);
    }
    if (edit) edit(specs);
    mint::InvocationSpec inv;
    inv.issuer = &p_[3];
    inv.claims = mint::NewInvocation("/files", "user:alice", kNow);
    inv.claims.Jti = "inv:1";
    return mint::MintChain(specs, inv);
  };
  types::ChainBundle valid = chainWith(nullptr);
  std::vector<types::ChainBundle> bundles = {
      valid,
      chainWith([&](auto& s) { s[1].jws.bad_signature = true; }),
      chainWith([&](auto& s) { s[1].jws.sign_with = &p_[2]; }),
      chainWith([&](auto& s) { s[2].jws.non_canonical_s = true; }),
      chainWith([&](auto& s) { s[0].jws.tampered_payload = mint::EncodeDelegation(s[0].claims); }),
      chainWith([&](auto& s) { s[1].jws.alg = "ES256"; }),
      chainWith([&](auto& s) { s[2].raw_payload = R"({"nbf":1.5})"; }),  // does not decode
      chainWith([&](auto& s) { s[1].claims.Cmd = "/other"; }),  // decodes, verifies, fails later
  };
  // The valid chain's receipts with a line break in the signature part: the same signature
  // bytes, but other texts (and hash links that no longer hold).
  types::ChainBundle broken = valid;
  broken.Receipts[2].insert(broken.Receipts[2].size() - 10, "\n");
  bundles.push_back(broken);
  // The valid receipts under an invocation whose signature was altered.
  types::ChainBundle bad_inv = valid;
  char& c = bad_inv.Invocation[bad_inv.Invocation.rfind('.') + 10];
  c = c == 'A' ? 'B' : 'A';
  bundles.push_back(bad_inv);
  // Receipts that decode, under an invocation that does not: decided before any signature.
  types::ChainBundle bad_inv_payload = chainWith([&](auto& s) { s[0].claims.Jti = "dr:fresh"; });
  bad_inv_payload.Invocation = "e30.bm90IGpzb24.c2ln";
  bundles.push_back(bad_inv_payload);

  Deps plain;
  plain.Resolver = resolver_.get();
  plain.NowFunc = [] { return kNow; };
  VerifiedCache cache(100);
  DecodedReceiptCache decoded(100);
  Deps cached = plain;
  cached.Verified = &cache;
  cached.Decoded = &decoded;
  ASSERT_TRUE(Chain(Context::Background(), valid, cached).Valid);
  EXPECT_EQ(cache.Len(), 3u);  // the three delegation receipts; the invocation is single-use
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < bundles.size(); ++i) {
      SCOPED_TRACE(text::Cat("bundle ", i, ", round ", round));
      std::string want = types::EncodeResult(Chain(Context::Background(), bundles[i], plain));
      std::string got = types::EncodeResult(Chain(Context::Background(), bundles[i], cached));
      EXPECT_EQ(got, want);
      if (i > 0) {
        EXPECT_NE(want.find("\"valid\":false"), std::string::npos);
      }
    }
  }
  // Only receipts whose signature verified are remembered: not the payload that does not
  // decode, not a receipt whose signature fails, not receipts under an undecodable
  // invocation; the valid chain's are.
  EXPECT_EQ(decoded.Get(bundles[6].Receipts[2]), nullptr);
  EXPECT_EQ(decoded.Get(bundles[1].Receipts[1]), nullptr);
  for (const auto& r : bad_inv_payload.Receipts) EXPECT_EQ(decoded.Get(r), nullptr);
  for (const auto& r : valid.Receipts) {
    auto e = decoded.Get(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->digest, encoding::Sha256(r));
  }
  // Whatever was remembered verifies on its own.
  for (const auto& b : bundles) {
    for (std::size_t i = 0; i < b.Receipts.size(); ++i) {
      auto key = resolver_->Resolve(Context::Background(), p_[i].DID());
      ASSERT_TRUE(key);
      if (cache.Contains(encoding::Sha256(b.Receipts[i]), *key)) {
        EXPECT_TRUE(
            verifyJWTSignature(Context::Background(), b.Receipts[i], p_[i].DID(), *resolver_));
      }
    }
  }
}

// A chain that falls apart before its signatures, sent again and again: from its second
// call on its receipts are taken from the area for unverified text, with the same verdict,
// and none of them reaches the verified area; once a receipt verifies it moves there.
TEST_F(CachedVerificationTest, ABrokenChainSentAgainIsDecodedOnce) {
  std::vector<mint::DelegationSpec> specs(3);
  for (int i = 0; i < 3; ++i) {
    specs[i].issuer = &p_[i];
    specs[i].claims = mint::NewDelegation("/files", "user:alice", kNow);
    specs[i].claims.Jti = text::Cat("dr:broken", i);
  }
  mint::InvocationSpec inv;
  inv.issuer = &p_[3];
  inv.claims = mint::NewInvocation("/files", "user:alice", kNow);
  inv.claims.Jti = "inv:broken";
  const types::ChainBundle valid = mint::MintChain(specs, inv);
  types::ChainBundle broken = valid;
  // The same signature bytes in another text: the next receipt's hash link no longer holds.
  broken.Receipts[1].insert(broken.Receipts[1].size() - 10, "\n");

  Deps plain;
  plain.Resolver = resolver_.get();
  plain.NowFunc = [] { return kNow; };
  VerifiedCache verified(100);
  DecodedReceiptCache decoded(kDefaultDecodedReceiptEntries);
  Deps cached = plain;
  cached.Verified = &verified;
  cached.Decoded = &decoded;
  const std::string want = types::EncodeResult(Chain(Context::Background(), broken, plain));
  ASSERT_NE(want.find("CHAIN_BREAK"), std::string::npos);
  for (int call = 1; call <= 3; ++call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(types::EncodeResult(Chain(Context::Background(), broken, cached)), want);
    for (const auto& r : broken.Receipts) {
      bool worth = false;
      auto e = decoded.Get(r, worth);
      // Held from the second call on, as text nobody has verified.
      EXPECT_EQ(e != nullptr, call >= 2);
      if (e != nullptr) {
        EXPECT_EQ(e->digest, encoding::Sha256(r));
        EXPECT_TRUE(worth);
      }
    }
  }
  EXPECT_EQ(verified.Len(), 0u);  // no signature was checked
  // In the valid chain the receipts verify and move to the verified area: the two it shares
  // with the broken chain at once, the other on its second call.
  for (int call = 0; call < 2; ++call) {
    ASSERT_TRUE(Chain(Context::Background(), valid, cached).Valid);
  }
  for (const auto& r : valid.Receipts) {
    bool worth = true;
    ASSERT_NE(decoded.Get(r, worth), nullptr);
    EXPECT_FALSE(worth);
  }
}

}  // namespace
}  // namespace vek::verify
