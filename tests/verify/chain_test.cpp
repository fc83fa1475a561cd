// The chain verifier end to end on minted bundles: one table walks the pipeline with a
// bundle broken at every check (and the ordering cases between checks), success verdicts
// are compared as exact bytes, and the later stages run against the real local revocation
// store and receipt store, with a scripted status list standing in for the remote one.
#include "verify/chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <set>

#include "anchor/root_pool.h"
#include "anchor/tier3_store.h"
#include "anchor/timestamp.h"
#include "anchor/tsa_fixture.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "mint/mint.h"
#include "receipt/compact.h"
#include "resolver/resolver.h"
#include "revocation/local_store.h"
#include "store/memory_store.h"
#include "verify/values.h"

namespace vek::verify {
namespace {

using mint::KeyPair;
using mint::Link;
using receipt::computeChainHash;
using text::Cat;
using text::Quote;

using fixtures::kNow;
using fixtures::kUnresolvable;

constexpr std::string_view kTampered =
    "The receipt has been tampered with or was signed with the wrong key.";
constexpr std::string_view kUnresolvableSuggestion =
    "Could not resolve public key from issuer DID. Verify the DID format (did:key) or check "
    "DNS/TLS (did:web).";
constexpr std::string_view kRevokedSuggestion =
    "The delegation has been revoked — request a new delegation from the issuer.";

// The remote status list, scripted: a set of revoked indices, or a failure.
class ScriptedStatus final : public revocation::StatusChecker {
 public:
  Result<bool> IsRevoked(const Context&, std::uint64_t index) override {
    std::lock_guard lock(mu_);
    asked.push_back(index);
    if (failure) return Fail(*failure);
    return revoked.contains(index);
  }
  bool Ready() const override { return true; }
  void Reset() {
    revoked.clear();
    failure.reset();
    asked.clear();
  }

  std::set<std::uint64_t> revoked;
  std::optional<std::string> failure;
  std::vector<std::uint64_t> asked;

 private:
  std::mutex mu_;
};

// A local set that cannot tell yet, as one shared through Redis before its first load.
class UnloadedLocalSet final : public revocation::LocalStore {
 public:
  bool IsRevoked(std::uint64_t) const override { return true; }
  Result<bool> Lookup(std::uint64_t) const override {
    return Fail("revocation: shared revocation set not loaded yet");
  }
  Status Revoke(std::uint64_t) override { return Fail("not loaded"); }
};

class FailingStore final : public store::Store {
 public:
  Status Delete(std::string_view) override { return Ok(); }
  Result<std::string> Get(std::string_view) override { return Fail(store::ErrNotFound); }
  Status Put(std::string_view, std::string_view) override { return Fail("disk full"); }
};

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

struct Arrangement {
  std::vector<mint::DelegationSpec> r;
  mint::InvocationSpec inv;
  Deps deps;
  std::function<void(types::ChainBundle&)> edit;  // applied to the minted bundle
};

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 1; i <= 17; ++i) {
      p_.push_back(*KeyPair::FromSeed(std::string(32, static_cast<char>(i))));
    }
    auto r = resolver::NewWithCircuitBreaker(1000, std::chrono::minutes(5), 1000000,
                                             std::chrono::seconds(1));
    ASSERT_TRUE(r.has_value());
    resolver_ = *r;
    Arrangement s = Default();
    base_ = mint::MintChain(s.r, s.inv);
  }

  // Three receipts from p_[0] to p_[2], invoked by p_[3], valid at kNow. Identifiers are
  // fixed, so a receipt minted from the same claims is the same text as in base_.
  Arrangement Default() {
    Arrangement s;
    const char* cmds[] = {"/files", "/files/read", "/files/read"};
    for (int i = 0; i < 3; ++i) {
      mint::DelegationSpec d;
      d.issuer = &p_[i];
      d.claims = mint::NewDelegation(cmds[i], "user:alice", kNow);
      d.claims.Jti = Cat("dr:", i);
      s.r.push_back(std::move(d));
    }
    s.inv.issuer = &p_[3];
    s.inv.claims = mint::NewInvocation("/files/read", "user:alice", kNow);
    s.inv.claims.Jti = "inv:0";
    s.deps.Resolver = resolver_.get();
    s.deps.NowFunc = [] { return kNow; };
    return s;
  }

  types::VerificationResult Run(const Arrangement& s) {
    types::ChainBundle b = mint::MintChain(s.r, s.inv);
    if (s.edit) s.edit(b);
    last_ = b;
    return Chain(Context::Background(), b, s.deps);
  }

  std::string H(std::size_t i) const { return computeChainHash(base_.Receipts[i]); }
  const std::string& Did(std::size_t i) const { return p_[i].DID(); }
  std::string ResolverText(std::string_view did) {
    auto k = resolver_->Resolve(Context::Background(), did);
    EXPECT_FALSE(k.has_value());
    return k ? "" : k.error().Text();
  }

  std::vector<KeyPair> p_;
  std::shared_ptr<resolver::Resolver> resolver_;
  types::ChainBundle base_;
  types::ChainBundle last_;
  ScriptedStatus status_;
  std::shared_ptr<revocation::LocalRevocationStore> local_ = revocation::NewLocalRevocationStore();
  UnloadedLocalSet unloaded_;
};

struct PipelineCase {
  std::string name;
  std::function<void(Arrangement&)> arrange;
  std::string code;
  std::function<std::string(const types::ChainBundle&)> message;
  std::string suggestion;
};

TEST_F(ChainTest, PipelineFailsAtEveryCheck) {
  auto fixed = [](std::string m) { return [m](const types::ChainBundle&) { return m; }; };
  auto decodeErr = [](std::string_view json, bool invocation) {
    Status s;
    if (invocation) {
      types::InvocationReceipt v;
      s = types::DecodeInvocationReceipt(json, v);
    } else {
      types::DelegationReceipt d;
      s = types::DecodeDelegationReceipt(json, d);
    }
    EXPECT_FALSE(s.has_value());
    return s ? std::string() : s.error().Text();
  };
  const std::string kDeepJSON = std::string(20000, '[') + std::string(20000, ']');
  const std::string kUpperH2 = Upper(H(2).substr(7));

  const std::vector<PipelineCase> cases = {
      // Stage 1.
      {"EMPTY_CHAIN, invocation missing too",
       [](Arrangement& s) {
         s.edit = [](types::ChainBundle& b) {
           b.Receipts.clear();
           b.Invocation.clear();
         };
       },
       "EMPTY_CHAIN",
       fixed("bundle.receipts is empty — at least one delegation receipt is required."),
       "Ensure the chain bundle includes all delegation receipts from root to leaf."},
      {"CHAIN_TOO_DEEP at 17",
       [](Arrangement& s) { s.edit = [](types::ChainBundle& b) { b.Receipts.resize(17, "x"); }; },
       "CHAIN_TOO_DEEP", fixed("bundle has 17 receipts; maximum allowed chain depth is 16."),
       "Reduce the delegation chain depth. Legitimate chains rarely exceed 4 hops."},
      {"MISSING_INVOCATION",
       [](Arrangement& s) { s.edit = [](types::ChainBundle& b) { b.Invocation.clear(); }; },
       "MISSING_INVOCATION", fixed("bundle.invocation is empty."),
       "Include the signed invocation receipt in the bundle."},
      // Stage 2.
      {"MALFORMED_RECEIPT, two parts",
       [](Arrangement& s) { s.edit = [](types::ChainBundle& b) { b.Receipts[1] = "a.b"; }; },
       "MALFORMED_RECEIPT",
       fixed("receipt[1] JWT decoding failed: expected 3 dot-separated parts, got 2"),
       "Ensure all receipts are valid JWTs."},
      {"MALFORMED_RECEIPT, fractional nbf",
       [](Arrangement& s) { s.r[2].raw_payload = R"({"nbf":1.5})"; }, "MALFORMED_RECEIPT",
       fixed("receipt[2] JWT decoding failed: JSON unmarshal: " +
             decodeErr(R"({"nbf":1.5})", false)),
       "Ensure all receipts are valid JWTs."},
      {"MALFORMED_RECEIPT, nesting beyond the decoder's depth",
       [&](Arrangement& s) { s.r[0].raw_payload = kDeepJSON; }, "MALFORMED_RECEIPT",
       fixed("receipt[0] JWT decoding failed: JSON unmarshal: " + decodeErr(kDeepJSON, false)),
       "Ensure all receipts are valid JWTs."},
      {"MALFORMED_INVOCATION", [](Arrangement& s) { s.inv.raw_payload = R"({"args":[1]})"; },
       "MALFORMED_INVOCATION",
       fixed("invocation JWT decoding failed: JSON unmarshal: " +
             decodeErr(R"({"args":[1]})", true)),
       "Ensure the invocation receipt is a valid JWT."},
      // Stage 3.
      {"WRONG_TYPE receipt", [](Arrangement& s) { s.r[1].claims.VekType = "invocation-receipt"; },
       "WRONG_TYPE",
       fixed(R"(receipt[1].vek_type is "invocation-receipt" but must be "delegation-receipt".)"),
       "Only delegation receipts may appear in bundle.receipts."},
      {"VERSION_MISMATCH receipt", [](Arrangement& s) { s.r[0].claims.VekV = "3.0"; },
       "VERSION_MISMATCH", fixed(R"(receipt[0].vek_v is "3.0" but this verifier requires "4.0".)"),
       "Ensure all receipts are issued against VEK spec version 4.0."},
      {"WRONG_TYPE invocation: a delegation receipt in its place",
       [](Arrangement& s) { s.edit = [](types::ChainBundle& b) { b.Invocation = b.Receipts[2]; }; },
       "WRONG_TYPE",
       fixed(R"(invocation.vek_type is "delegation-receipt" but must be "invocation-receipt".)"),
       "The invocation field must contain an invocation-receipt, not a delegation-receipt."},
      {"VERSION_MISMATCH invocation", [](Arrangement& s) { s.inv.claims.VekV = "4.0 "; },
       "VERSION_MISMATCH", fixed(R"(invocation.vek_v is "4.0 " but this verifier requires "4.0".)"),
       "Ensure the invocation receipt is issued against VEK spec version 4.0."},
      // Stage 4.
      {"INVALID_JTI receipt", [](Arrangement& s) { s.r[2].claims.Jti = "DR:2"; }, "INVALID_JTI",
       fixed(R"(receipt[2].jti "DR:2" must start with 'dr:'.)"),
       "Delegation receipt JTIs must use the 'dr:' prefix per VEK 4.0 §5."},
      {"INVALID_JTI invocation", [](Arrangement& s) { s.inv.claims.Jti = "dr:0"; }, "INVALID_JTI",
       fixed(R"(invocation.jti "dr:0" must start with 'inv:'.)"),
       "Invocation receipt JTIs must use the 'inv:' prefix per VEK 4.0 §5."},
      // Stage 5.
      {"CHAIN_STRUCTURE: an empty prev_dr_hash on the root counts",
       [](Arrangement& s) {
         s.r[0].prev = Link::AsGiven;
         s.r[0].claims.PrevDRHash = "";
       },
       "CHAIN_STRUCTURE",
       fixed("receipt[0] must have no prev_dr_hash (it is the root delegation)."),
       "The first receipt in the chain must be the root delegation with no parent."},
      {"MISSING_CONSENT", [](Arrangement& s) { s.r[0].claims.VekRootType = "human"; },
       "MISSING_CONSENT", fixed("receipt[0].vek_root_type is 'human' but vek_consent is absent."),
       "Human-rooted delegations must include consent evidence (method, timestamp, session_id, "
       "policy_hash, locale)."},
      // Stage 6.
      {"CHAIN_BREAK missing", [](Arrangement& s) { s.r[1].prev = Link::Omit; }, "CHAIN_BREAK",
       [](const types::ChainBundle& b) {
         return Cat("receipt[1] missing prev_dr_hash (expected ", computeChainHash(b.Receipts[0]),
                    ").");
       },
       "Each receipt after the root must reference the hash of the previous receipt."},
      {"CHAIN_BREAK mismatch: upper-case hex does not match",
       [&](Arrangement& s) {
         s.r[2].prev = Link::AsGiven;
         s.r[2].claims.PrevDRHash = "sha256:" + Upper(H(1).substr(7));
       },
       "CHAIN_BREAK",
       fixed(Cat("receipt[2] prev_dr_hash mismatch: claimed ",
                 Quote("sha256:" + Upper(H(1).substr(7))), ", expected ", Quote(H(1)), ".")),
       "DR at index 0 may have been modified after DR at index 1 was issued, or the receipts are "
       "in the wrong order."},
      // Stage 7.
      {"ISSUER_MISMATCH", [&](Arrangement& s) { s.r[0].claims.Aud = Did(3); }, "ISSUER_MISMATCH",
       fixed(Cat("receipt[1].iss ", Quote(Did(1)), " ≠ receipt[0].aud ", Quote(Did(3)), ".")),
       "Each delegation must be issued by the audience of the previous delegation."},
      {"INVOKER_MISMATCH", [&](Arrangement& s) { s.inv.claims.Iss = Did(0); }, "INVOKER_MISMATCH",
       fixed(Cat("invocation.iss ", Quote(Did(0)), " ≠ last receipt.aud ", Quote(Did(3)), ".")),
       "The invocation must be issued by the audience of the leaf delegation receipt."},
      // Stage 8.
      {"CHAIN_REFERENCE_MISMATCH count", [](Arrangement& s) { s.inv.chain = Link::Omit; },
       "CHAIN_REFERENCE_MISMATCH",
       fixed("invocation.dr_chain has 0 entries but bundle has 3 receipts."),
       "invocation.dr_chain must contain exactly one hash per receipt, in root-first order."},
      {"CHAIN_REFERENCE_MISMATCH entry",
       [&](Arrangement& s) {
         s.inv.chain = Link::AsGiven;
         s.inv.claims.DrChain = {H(0), H(1), "sha256:" + kUpperH2};
       },
       "CHAIN_REFERENCE_MISMATCH",
       fixed(Cat("invocation.dr_chain[2] ", Quote("sha256:" + kUpperH2), " ≠ computed hash ",
                 Quote(H(2)), ".")),
       "The dr_chain references do not match the provided receipts."},
      // Stage 9.
      {"UNRESOLVABLE_DID receipt (did:web refused)",
       [](Arrangement& s) {
         s.r[0].claims.Aud = std::string(kUnresolvable);
         s.r[1].claims.Iss = std::string(kUnresolvable);
       },
       "UNRESOLVABLE_DID",
       [&](const types::ChainBundle&) {
         return "receipt[1] signature check failed: DID resolution failed: " +
                ResolverText(kUnresolvable);
       },
       std::string(kUnresolvableSuggestion)},
      {"INVALID_SIGNATURE receipt", [](Arrangement& s) { s.r[0].jws.bad_signature = true; },
       "INVALID_SIGNATURE",
       fixed("receipt[0] signature check failed: Ed25519 signature verification failed"),
       std::string(kTampered)},
      {"INVALID_SIGNATURE receipt: lower-case alg",
       [](Arrangement& s) { s.r[2].jws.alg = "eddsa"; }, "INVALID_SIGNATURE",
       fixed("receipt[2] signature check failed: unsupported JWT algorithm \"eddsa\": VEK receipts "
             "must use EdDSA"),
       std::string(kTampered)},
      {"UNRESOLVABLE_DID invocation",
       [](Arrangement& s) {
         s.r[2].claims.Aud = std::string(kUnresolvable);
         s.inv.claims.Iss = std::string(kUnresolvable);
       },
       "UNRESOLVABLE_DID",
       [&](const types::ChainBundle&) {
         return "invocation signature check failed: DID resolution failed: " +
                ResolverText(kUnresolvable);
       },
       std::string(kUnresolvableSuggestion)},
      {"INVALID_INVOCATION_SIGNATURE: forged by another key",
       [&](Arrangement& s) { s.inv.jws.sign_with = &p_[0]; }, "INVALID_INVOCATION_SIGNATURE",
       fixed("invocation signature check failed: Ed25519 signature verification failed"),
       std::string(kTampered)},
      {"INVALID_INVOCATION_SIGNATURE: non-canonical S",
       [](Arrangement& s) { s.inv.jws.non_canonical_s = true; }, "INVALID_INVOCATION_SIGNATURE",
       fixed("invocation signature check failed: Ed25519 signature verification failed"),
       std::string(kTampered)},
      // Stage 10.
      {"COMMAND_MISMATCH receipt", [](Arrangement& s) { s.r[1].claims.Cmd = "/filesystem"; },
       "COMMAND_MISMATCH",
       fixed(R"(receipt[1].cmd "/filesystem" is not equal to or a sub-path of root cmd "/files".)"),
       "All delegation receipts in a chain must delegate the same command or a sub-command."},
      {"COMMAND_MISMATCH invocation", [](Arrangement& s) { s.inv.claims.Cmd = "/files2"; },
       "COMMAND_MISMATCH",
       fixed(R"(invocation.cmd "/files2" is not equal to or a sub-path of root cmd "/files".)"),
       "The invocation command must match or be a sub-path of the delegated command."},
      // Stage 11.
      {"SUBJECT_MISMATCH", [](Arrangement& s) { s.r[2].claims.Sub = "user:bob"; },
       "SUBJECT_MISMATCH", fixed(R"(receipt[2].sub "user:bob" ≠ root sub "user:alice".)"),
       "All delegation receipts must carry the same sub (the original resource owner)."},
      {"INVOCATION_SUBJECT_MISMATCH", [](Arrangement& s) { s.inv.claims.Sub = "User:alice"; },
       "INVOCATION_SUBJECT_MISMATCH",
       fixed(R"(invocation.sub "User:alice" ≠ chain root sub "user:alice".)"),
       "The invocation must reference the same subject as the delegation chain."},
      // Stage 12.
      {"TOOL_SERVER_MISMATCH",
       [](Arrangement& s) {
         s.deps.ServerIdentity = "tools.test";
         s.inv.claims.ToolServer = "other.test";
       },
       "TOOL_SERVER_MISMATCH",
       fixed(R"(invocation.tool_server "other.test" ≠ expected server identity "tools.test".)"),
       "The invocation targets a different tool server than this verifier."},
      // Stage 13.
      {"POLICY_ESCALATION",
       [](Arrangement& s) {
         s.r[0].claims.Policy.MaxCalls = 10;
         s.r[1].claims.Policy.MaxCalls = 11;
       },
       "POLICY_ESCALATION",
       fixed("receipt[1] escalates policy beyond parent: child loosens max_calls: parent 10, child "
             "11"),
       "A sub-delegation cannot grant more permissions than its parent."},
      {"TEMPORAL_BOUNDS_VIOLATION nbf", [](Arrangement& s) { s.r[2].claims.Nbf = kNow - 61; },
       "TEMPORAL_BOUNDS_VIOLATION",
       fixed(Cat("receipt[2].nbf ", kNow - 61, " < receipt[1].nbf ", kNow - 60,
                 " — child cannot activate before parent.")),
       "A sub-delegation cannot become active before its parent delegation."},
      {"TEMPORAL_BOUNDS_VIOLATION exp", [](Arrangement& s) { s.r[1].claims.Exp = kNow + 3601; },
       "TEMPORAL_BOUNDS_VIOLATION",
       fixed(Cat("receipt[1].exp ", kNow + 3601, " > receipt[0].exp ", kNow + 3600,
                 " — child cannot outlive parent.")),
       "A sub-delegation cannot expire after its parent delegation."},
      // Stage 14.
      {"POLICY_VIOLATION",
       [](Arrangement& s) {
         s.r[1].claims.Policy.AllowedTools = {"read", "list"};
         s.r[2].claims.Policy.AllowedTools = {"read"};
         s.inv.claims.Args["tool"] = json::Value{std::string("write")};
       },
       "POLICY_VIOLATION",
       fixed("receipt[1] policy violated by invocation args: tool not permitted: allowed [[read "
             "list]], requested \"write\""),
       "The invocation arguments exceed the permissions granted in the delegation chain."},
      // Stage 15.
      {"NOT_YET_VALID",
       [](Arrangement& s) {
         for (auto& r : s.r) r.claims.Nbf = kNow + 1;
       },
       "NOT_YET_VALID",
       fixed(Cat("receipt[0] is not valid until ", kNow + 1, " (now: ", kNow, ").")),
       "The delegation receipt is not yet active — check the nbf timestamp."},
      {"EXPIRED", [](Arrangement& s) { s.r[2].claims.Exp = kNow - 1; }, "EXPIRED",
       fixed(Cat("receipt[2] expired at ", kNow - 1, " (now: ", kNow, ").")),
       "The delegation has expired — the delegator must issue a new one."},
      // Stage 16.
      {"REVOCATION_CHECK_FAILED",
       [&](Arrangement& s) {
         status_.failure = "status list fetch failed: HTTP 503";
         s.deps.Revocation = &status_;
         s.r[1].claims.VekStatusListIndex = 5;
       },
       "REVOCATION_CHECK_FAILED",
       fixed("receipt[1] revocation check failed: status list fetch failed: HTTP 503"),
       "The revocation status list could not be fetched. Retry or contact the issuer."},
      {"REVOKED remotely, index 0 is a real index",
       [&](Arrangement& s) {
         status_.revoked = {0};
         s.deps.Revocation = &status_;
         s.r[2].claims.VekStatusListIndex = 0;
       },
       "REVOKED", fixed("receipt[2] has been revoked (status list index 0)."),
       std::string(kRevokedSuggestion)},
      // Stage 17, with no status list configured.
      {"REVOKED locally",
       [&](Arrangement& s) {
         ASSERT_TRUE(local_->Revoke(18446744073709551615ull).has_value());
         s.deps.LocalRevocation = local_.get();
         s.r[0].claims.VekStatusListIndex = 18446744073709551615ull;
       },
       "REVOKED",
       fixed("receipt[0] has been locally revoked (status list index 18446744073709551615)."),
       std::string(kRevokedSuggestion)},
      // A set that cannot tell yet fails closed, as a check to retry, not as revoked.
      {"REVOCATION_CHECK_FAILED locally: the shared set is not loaded yet",
       [&](Arrangement& s) {
         s.deps.LocalRevocation = &unloaded_;
         s.r[1].claims.VekStatusListIndex = 4;
       },
       "REVOCATION_CHECK_FAILED",
       fixed("receipt[1] revocation check failed: revocation: shared revocation set not loaded "
             "yet"),
       "The shared revocation set could not be loaded yet. Retry or contact the service "
       "operator."},

      // Ordering between checks.
      {"order: receipts 0 and 1 malformed names receipt[0]",
       [](Arrangement& s) {
         s.edit = [](types::ChainBundle& b) { b.Receipts[0] = b.Receipts[1] = ""; };
       },
       "MALFORMED_RECEIPT",
       fixed("receipt[0] JWT decoding failed: expected 3 dot-separated parts, got 1"),
       "Ensure all receipts are valid JWTs."},
      {"order: a malformed invocation comes after every receipt",
       [](Arrangement& s) {
         s.edit = [](types::ChainBundle& b) { b.Invocation = b.Receipts[2] = "."; };
       },
       "MALFORMED_RECEIPT",
       fixed("receipt[2] JWT decoding failed: expected 3 dot-separated parts, got 2"),
       "Ensure all receipts are valid JWTs."},
      {"order: wrong type and version reports WRONG_TYPE",
       [](Arrangement& s) {
         s.r[1].claims.VekType = "delegation";
         s.r[1].claims.VekV = "3.0";
       },
       "WRONG_TYPE",
       fixed(R"(receipt[1].vek_type is "delegation" but must be "delegation-receipt".)"),
       "Only delegation receipts may appear in bundle.receipts."},
      {"order: receipt 0's version before receipt 1's type",
       [](Arrangement& s) {
         s.r[0].claims.VekV = "";
         s.r[1].claims.VekType = "";
       },
       "VERSION_MISMATCH", fixed(R"(receipt[0].vek_v is "" but this verifier requires "4.0".)"),
       "Ensure all receipts are issued against VEK spec version 4.0."},
      {"order: broken hash link with a forged signature reports CHAIN_BREAK",
       [](Arrangement& s) {
         s.r[1].prev = Link::Omit;
         s.r[1].jws.bad_signature = true;
       },
       "CHAIN_BREAK",
       [](const types::ChainBundle& b) {
         return Cat("receipt[1] missing prev_dr_hash (expected ", computeChainHash(b.Receipts[0]),
                    ").");
       },
       "Each receipt after the root must reference the hash of the previous receipt."},
      {"order: structural failure before any resolution",
       [](Arrangement& s) {
         s.r[0].claims.Iss = std::string(kUnresolvable);
         s.inv.chain = Link::AsGiven;
         s.inv.claims.DrChain = {"a", "b", "c"};
       },
       "CHAIN_REFERENCE_MISMATCH",
       [](const types::ChainBundle& b) {
         return Cat("invocation.dr_chain[0] \"a\" ≠ computed hash ",
                    Quote(computeChainHash(b.Receipts[0])), ".");
       },
       "The dr_chain references do not match the provided receipts."},
      {"order: the root's policy binds although the leaf allows",
       [](Arrangement& s) {
         s.r[0].claims.Policy.PIIAccess = false;
         s.inv.claims.Args["pii_access"] = json::Value{true};
       },
       "POLICY_VIOLATION",
       fixed("receipt[0] policy violated by invocation args: PII access not permitted by this "
             "delegation"),
       "The invocation arguments exceed the permissions granted in the delegation chain."},
      {"order: a child without exp expires with its parent",
       [](Arrangement& s) {
         s.r[0].claims.Exp = kNow - 1;
         s.r[1].claims.Exp.reset();
         s.r[2].claims.Exp.reset();
       },
       "EXPIRED", fixed(Cat("receipt[0] expired at ", kNow - 1, " (now: ", kNow, ").")),
       "The delegation has expired — the delegator must issue a new one."},
      {"order: remote revocation of receipt 1 before local revocation of receipt 0",
       [&](Arrangement& s) {
         status_.revoked = {2};
         ASSERT_TRUE(local_->Revoke(1).has_value());
         s.deps.Revocation = &status_;
         s.deps.LocalRevocation = local_.get();
         s.r[0].claims.VekStatusListIndex = 1;
         s.r[1].claims.VekStatusListIndex = 2;
       },
       "REVOKED", fixed("receipt[1] has been revoked (status list index 2)."),
       std::string(kRevokedSuggestion)},
      {"order: revoked remotely and locally reports the remote text",
       [&](Arrangement& s) {
         status_.revoked = {3};
         ASSERT_TRUE(local_->Revoke(3).has_value());
         s.deps.Revocation = &status_;
         s.deps.LocalRevocation = local_.get();
         s.r[2].claims.VekStatusListIndex = 3;
       },
       "REVOKED", fixed("receipt[2] has been revoked (status list index 3)."),
       std::string(kRevokedSuggestion)},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status_.Reset();
    local_ = revocation::NewLocalRevocationStore();
    auto store = store::NewMemoryStore(100);
    ASSERT_TRUE(store.has_value());
    Arrangement s = Default();
    s.deps.Store = store->get();
    s.deps.IncludeTimestamps = true;
    c.arrange(s);
    types::VerificationResult v = Run(s);
    ASSERT_TRUE(v.Error.has_value());
    EXPECT_EQ(v.Error->Code, c.code);
    EXPECT_EQ(v.Error->Message, c.message(last_));
    EXPECT_EQ(v.Error->Suggestion, c.suggestion);
    // A failure carries nothing else and stores nothing.
    EXPECT_EQ(types::EncodeResult(v),
              Cat(R"({"valid":false,"error":{"code":)", Quote(c.code), ",\"message\":",
                  [&] {
                    std::string q;
                    json::AppendString(q, v.Error->Message);
                    return q;
                  }(),
                  ",\"suggestion\":",
                  [&] {
                    std::string q;
                    json::AppendString(q, c.suggestion);
                    return q;
                  }(),
                  "}}\n"));
    for (const auto& r : last_.Receipts) {
      EXPECT_FALSE((*store)->Get(computeChainHash(r)).has_value());
    }
  }
}

TEST_F(ChainTest, SuccessVerdictBytes) {
  auto root = [&] { return Quote(Did(0)); };
  struct Case {
    std::string name;
    std::function<void(Arrangement&)> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"root without consent, leaf policy that sets nothing", [](Arrangement&) {},
       Cat(R"({"valid":true,"context":{"root_principal":)", root(),
           R"(,"leaf_policy":{},"chain_depth":3}})", "\n")},
      {"human root with consent and an empty session_id",
       [](Arrangement& s) {
         s.r[0].claims.VekRootType = "human";
         s.r[0].claims.VekConsent = types::ConsentRecord{"click", "2025-01-01", "", "h1", "en"};
       },
       Cat(R"({"valid":true,"context":{"root_principal":)", root(),
           R"(,"root_type":"human","consent_record":{"method":"click","timestamp":"2025-01-01",)",
           R"("session_id":"","policy_hash":"h1","locale":"en"},"leaf_policy":{},"chain_depth":3,)",
           R"("session_id":""}})", "\n")},
      {"human root with an empty consent object",
       [&](Arrangement& s) {
         auto claims = s.r[0].claims;
         claims.Iss = Did(0);
         claims.Aud = Did(1);
         claims.VekRootType = "human";
         std::string json = mint::EncodeDelegation(claims);
         json.insert(json.size() - 1, R"(,"vek_consent":{})");
         s.r[0].raw_payload = json;
       },
       Cat(R"({"valid":true,"context":{"root_principal":)", root(),
           R"(,"root_type":"human","consent_record":{"method":"","timestamp":"","session_id":"",)",
           R"("policy_hash":"","locale":""},"leaf_policy":{},"chain_depth":3,"session_id":""}})",
           "\n")},
      {"empty vek_regulatory object, Human with a capital needs no consent, correlation id",
       [&](Arrangement& s) {
         auto claims = s.r[0].claims;
         claims.Iss = Did(0);
         claims.Aud = Did(1);
         claims.VekRootType = "Human";
         claims.CorrelationID = "c<1>&";
         std::string json = mint::EncodeDelegation(claims);
         json.insert(json.size() - 1, R"(,"vek_regulatory":{})");
         s.r[0].raw_payload = json;
       },
       Cat(R"({"valid":true,"context":{"root_principal":)", root(),
           R"(,"root_type":"Human","regulatory":{"frameworks":null,"risk_level":"",)",
           R"("retention_days":0},"leaf_policy":{},"chain_depth":3,)",
           R"("correlation_id":"c\u003c1\u003e\u0026"}})", "\n")},
      {"leaf policy written in declaration order; root policy binds without escalation",
       [](Arrangement& s) {
         s.r[0].claims.Policy.PIIAccess = false;
         s.r[0].claims.Policy.AllowedTools = {"*"};
         s.r[2].claims.Policy.AllowedDataClasses = {"public"};
         s.r[2].claims.Policy.MaxCostUSD = 0.5;
         s.r[2].claims.Policy.WriteAccess = true;
         s.inv.claims.Args["estimated_cost_usd"] = json::Value{0.5};
         s.inv.claims.Args["pii_access"] = json::Value{false};
       },
       Cat(R"({"valid":true,"context":{"root_principal":)", root(),
           R"(,"leaf_policy":{"max_cost_usd":0.5,"write_access":true,)",
           R"("allowed_data_classes":["public"]},"chain_depth":3}})", "\n")},
      {"bounds met exactly: nbf and exp equal to now, equal parent and child bounds",
       [](Arrangement& s) {
         for (auto& r : s.r) {
           r.claims.Nbf = kNow;
           r.claims.Exp = kNow;
         }
       },
       Cat(R"({"valid":true,"context":{"root_principal":)", root(),
           R"(,"leaf_policy":{},"chain_depth":3}})", "\n")},
      {"bundle_version is never read; any tool_server passes without a server identity",
       [](Arrangement& s) {
         s.inv.claims.ToolServer = "anything";
         s.edit = [](types::ChainBundle& b) { b.BundleVersion = ""; };
       },
       Cat(R"({"valid":true,"context":{"root_principal":)", root(),
           R"(,"leaf_policy":{},"chain_depth":3}})", "\n")},
      {"receipts not in any list pass revocation; matching server identity",
       [&](Arrangement& s) {
         status_.revoked = {1};
         ASSERT_TRUE(local_->Revoke(2).has_value());
         s.deps.Revocation = &status_;
         s.deps.LocalRevocation = local_.get();
         s.r[0].claims.VekStatusListIndex = 0;
         s.deps.ServerIdentity = "tools.test";
         s.inv.claims.ToolServer = "tools.test";
       },
       Cat(R"({"valid":true,"context":{"root_principal":)", root(),
           R"(,"leaf_policy":{},"chain_depth":3}})", "\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status_.Reset();
    local_ = revocation::NewLocalRevocationStore();
    Arrangement s = Default();
    c.arrange(s);
    EXPECT_EQ(types::EncodeResult(Run(s)), c.want);
  }
}

TEST_F(ChainTest, ChainLengths) {
  for (std::size_t n : {1u, 16u}) {
    SCOPED_TRACE(n);
    std::span<const KeyPair> principals(p_.data(), n + 1);
    types::ChainBundle b = mint::SimpleChain(principals, "/c", "s", kNow);
    Deps deps;
    deps.Resolver = resolver_.get();
    deps.NowFunc = [] { return kNow; };
    auto v = Chain(Context::Background(), b, deps);
    ASSERT_TRUE(v.Valid) << (v.Error ? v.Error->Message : "");
    EXPECT_EQ(v.Context->ChainDepth, static_cast<std::int64_t>(n));
    EXPECT_EQ(v.Context->RootPrincipal, Did(0));
  }
}

// A valid chain hands back the invocation it covers and the earliest expiry among its
// receipts; an invalid one leaves the facts alone.
TEST_F(ChainTest, FactsOfAValidChain) {
  struct Case {
    std::string name;
    std::vector<std::optional<std::int64_t>> exps;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"earliest of three", {kNow + 300, kNow + 200, kNow + 100}, kNow + 100},
      {"the root never expires", {std::nullopt, kNow + 50, kNow + 40}, kNow + 40},
      {"none expires", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arrangement s = Default();
    for (std::size_t i = 0; i < s.r.size(); ++i) s.r[i].claims.Exp = c.exps[i];
    s.inv.claims.Iat = kNow - 7;
    types::ChainBundle b = mint::MintChain(s.r, s.inv);
    Facts facts;
    auto v = Chain(Context::Background(), b, s.deps, &facts);
    ASSERT_TRUE(v.Valid) << types::EncodeResult(v);
    EXPECT_EQ(facts.Expires, c.want);
    EXPECT_EQ(facts.Now, kNow);
    EXPECT_EQ(facts.Invocation.Jti, "inv:0");
    EXPECT_EQ(facts.Invocation.Iat, kNow - 7);
    EXPECT_EQ(facts.Invocation.Cmd, "/files/read");
    EXPECT_EQ(facts.Invocation.Iss, Did(3));
  }
  Arrangement s = Default();
  s.deps.NowFunc = [] { return kNow + 10 * 365 * 86400LL; };
  Facts untouched;
  untouched.Now = -1;
  EXPECT_FALSE(Chain(Context::Background(), mint::MintChain(s.r, s.inv), s.deps, &untouched).Valid);
  EXPECT_EQ(untouched.Now, -1);
  EXPECT_TRUE(untouched.Invocation.Jti.empty());
}

TEST_F(ChainTest, PersistsReceiptsOfValidChainsAndReportsTimestamps) {
  auto mem = store::NewMemoryStore(100);
  ASSERT_TRUE(mem.has_value());
  Arrangement s = Default();
  s.deps.Store = mem->get();
  s.deps.IncludeTimestamps = true;
  // One receipt has a token that is not a timestamp reply: its entry carries the verifier's text.
  std::string garbage = "not DER";
  ASSERT_TRUE((*mem)->Put(H(1) + ".tst", garbage).has_value());
  auto digest = encoding::Sha256(base_.Receipts[1]);
  auto want_err = anchor::VerifyTimestampTrusted(garbage, digest, nullptr);
  ASSERT_FALSE(want_err.has_value());

  types::VerificationResult v = Run(s);
  ASSERT_TRUE(v.Valid);
  for (std::size_t i = 0; i < 3; ++i) {
    auto got = (*mem)->Get(H(i));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, base_.Receipts[i]);
  }
  EXPECT_FALSE((*mem)->Get(computeChainHash(base_.Invocation)).has_value());
  std::string err1;
  json::AppendString(err1, want_err.error().Text());
  EXPECT_EQ(
      types::EncodeResult(v),
      Cat(R"({"valid":true,"context":{"root_principal":)", Quote(Did(0)),
          R"(,"leaf_policy":{},"chain_depth":3},"timestamps":[)",
          R"({"index":0,"valid":false,"error":"no timestamp token stored for this receipt"},)",
          R"({"index":1,"valid":false,"error":)", err1, "},",
          R"({"index":2,"valid":false,"error":"no timestamp token stored for this receipt"}]})",
          "\n"));

  // Without a store there is neither persistence nor a report.
  s.deps.Store = nullptr;
  v = Run(s);
  ASSERT_TRUE(v.Valid);
  EXPECT_TRUE(v.Timestamps.empty());
  // Without IncludeTimestamps there is no report.
  s.deps.Store = mem->get();
  s.deps.IncludeTimestamps = false;
  v = Run(s);
  EXPECT_TRUE(v.Timestamps.empty());
}

TEST_F(ChainTest, TimestampReportFromARealAuthority) {
  const auto& tsa = anchor::testing::TestTSA::Shared();
  anchor::testing::LoopbackHttpServer server(anchor::testing::TimestampResponder(tsa));
  std::shared_ptr<store::Store> inner = *store::NewMemoryStore(100);
  auto anchored = anchor::NewTier3Store(inner, anchor::NewTSAClient(server.URL("/")));
  anchor::RootPool roots;
  ASSERT_EQ(roots.AddCertsFromPEM(tsa.RootPEM()), 1u);
  anchor::RootPool unrelated;
  ASSERT_EQ(unrelated.AddCertsFromPEM(tsa.UnrelatedRootPEM()), 1u);

  Arrangement s = Default();
  s.deps.Store = anchored.get();
  s.deps.IncludeTimestamps = true;
  s.deps.TSARootPool = &roots;
  const std::int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  types::VerificationResult v = Run(s);
  ASSERT_TRUE(v.Valid);
  EXPECT_EQ(server.Requests().size(), 3u);
  ASSERT_EQ(v.Timestamps.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& t = v.Timestamps[i];
    EXPECT_EQ(t.Index, static_cast<std::int64_t>(i));
    EXPECT_TRUE(t.Valid) << t.Error;
    EXPECT_EQ(t.Error, "");
    // Whole seconds, UTC, within the call.
    ASSERT_EQ(t.Time.size(), 20u) << t.Time;
    std::tm tm{};
    ASSERT_NE(strptime(t.Time.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << t.Time;
    std::int64_t at = timegm(&tm);
    EXPECT_GE(at, before - 1);
    EXPECT_LE(at, before + 60);
  }

  // The same authority judged against roots that did not sign its tokens.
  s.deps.TSARootPool = &unrelated;
  auto tok0 = inner->Get(H(0) + ".tst");
  ASSERT_TRUE(tok0.has_value());
  v = Run(s);
  ASSERT_TRUE(v.Valid);
  for (const auto& t : v.Timestamps) {
    EXPECT_FALSE(t.Valid);
    EXPECT_EQ(t.Error,
              anchor::VerifyTimestampTrusted(*tok0, encoding::Sha256(base_.Receipts[0]), &unrelated)
                  .error()
                  .Text());
  }
}

TEST_F(ChainTest, FailedPutsBecomeWarningsAndLogLines) {
  std::vector<std::string> lines;
  std::mutex mu;
  auto previous = log::Default();
  log::SetDefault(std::make_shared<log::Logger>(log::Format::Json, log::Level::Debug,
                                                [&](std::string_view line) {
                                                  std::lock_guard lock(mu);
                                                  lines.emplace_back(line);
                                                }));
  FailingStore failing;
  Arrangement s = Default();
  s.deps.Store = &failing;
  s.deps.IncludeTimestamps = true;
  types::VerificationResult v = Run(s);
  log::SetDefault(previous);

  ASSERT_TRUE(v.Valid);
  ASSERT_EQ(v.StoreWarnings.size(), 3u);
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(v.StoreWarnings[i], Cat("receipt ", H(i), " could not be persisted: disk full"));
    EXPECT_NE(lines[i].find(R"("level":"WARN","msg":"store: Put failed","hash":")" + H(i) +
                            R"(","error":"disk full"})"),
              std::string::npos)
        << lines[i];
    EXPECT_EQ(v.Timestamps[i].Error, "no timestamp token stored for this receipt");
  }
}

TEST_F(ChainTest, HostileBundlesEndInVerdicts) {
  std::string invalid_utf8 = mint::SignJWS(p_[0], "{\"iss\":\"\xff\xfe\",\"vek_type\":\"\xc3\"}");
  const std::vector<std::vector<std::string>> receipt_sets = {
      {"!!!.???.###"},
      {std::string(1 << 20, 'A') + ".."},
      {invalid_utf8},
      {"e30.e30.e30", "e30.bnVsbA.e30"},
      {"." + std::string(200000, '.')},
  };
  for (const auto& rs : receipt_sets) {
    types::ChainBundle b;
    b.Receipts = rs;
    b.Invocation = "e30.e30.e30";
    Deps deps;
    deps.Resolver = resolver_.get();
    auto v = Chain(Context::Background(), b, deps);
    EXPECT_FALSE(v.Valid);
    ASSERT_TRUE(v.Error.has_value());
  }
  // Arguments nested as deep as the decoder allows, and deeper.
  for (int depth : {9990, 10010}) {
    SCOPED_TRACE(depth);
    Arrangement a = Default();
    a.inv.raw_payload =
        R"({"args":{"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
    auto deep = Run(a);
    EXPECT_FALSE(deep.Valid);
  }
  // Ill-formed UTF-8 is decoded as U+FFFD and quoted in the message.
  types::ChainBundle b;
  b.Receipts = {invalid_utf8};
  b.Invocation = base_.Invocation;
  Deps deps;
  deps.Resolver = resolver_.get();
  auto v = Chain(Context::Background(), b, deps);
  EXPECT_EQ(v.Error->Message,
            "receipt[0].vek_type is \"\uFFFD\" but must be \"delegation-receipt\".");
}

}  // namespace
}  // namespace vek::verify
