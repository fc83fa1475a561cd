// The verifier's pipeline: a fixed sequence of named checks over one view of the decoded
// chain, the first failure deciding the verdict. The texts of every verdict live here.
#include "verify/chain.h"

#include <array>
#include <chrono>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "anchor/timestamp.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "policy/policy.h"
#include "receipt/compact.h"
#include "receipt/rules.h"
#include "resolver/resolver.h"
#include "revocation/interfaces.h"
#include "store/store.h"
#include "verify/decoded_cache.h"
#include "verify/jws.h"
#include "verify/verified_cache.h"

namespace vek::verify {
namespace {

using text::Cat;
using text::Quote;
using types::Invalid;
using types::VerificationResult;

constexpr std::string_view kVersion = "4.0";
constexpr std::string_view kDelegationType = "delegation-receipt";
constexpr std::string_view kInvocationType = "invocation-receipt";
constexpr std::string_view kRevokedSuggestion =
    "The delegation has been revoked — request a new delegation from the issuer.";

// Chain hashes are needed by the hash links, the invocation's references and persistence;
// each receipt's is computed at most once per call.
class HashCache {
 public:
  // `verified`, when there is one, is where each digest will be looked up: its set is
  // fetched as soon as the digest is known, and arrives while the other checks run.
  HashCache(const std::vector<std::string>& receipts, const VerifiedCache* verified)
      : receipts_(receipts), verified_(verified) {}
  std::string_view text(std::size_t i) {
    if (!(have_text_ & (1u << i))) {
      receipt::ChainHashInto(digest(i), text_[i]);
      have_text_ |= 1u << i;
    }
    return std::string_view(text_[i].data(), text_[i].size());
  }
  const encoding::Sha256Digest& digest(std::size_t i) {
    if (!(have_digest_ & (1u << i))) known(i, encoding::Sha256(receipts_[i]));
    return digest_[i];
  }
  // Receipt i's digest, known without hashing (the decoded-receipt cache had its text).
  void known(std::size_t i, const encoding::Sha256Digest& d) {
    digest_[i] = d;
    have_digest_ |= 1u << i;
    if (verified_ != nullptr) verified_->Prefetch(d);
  }

 private:
  const std::vector<std::string>& receipts_;
  const VerifiedCache* verified_;
  std::uint32_t have_digest_ = 0;
  std::uint32_t have_text_ = 0;
  std::array<encoding::Sha256Digest, maxChainDepth> digest_;
  std::array<std::array<char, receipt::kChainHashChars>, maxChainDepth> text_;
};

// The decoded receipts, each decoded here or shared with the decoded-receipt cache.
class DecodedReceipts {
 public:
  using Claims = std::shared_ptr<const types::DelegationClaims>;
  explicit DecodedReceipts(std::size_t n) : held_(n) {}
  const types::DelegationClaims& operator[](std::size_t i) const { return *held_[i]; }
  const types::DelegationClaims& front() const { return *held_.front(); }
  const types::DelegationClaims& back() const { return *held_.back(); }
  std::size_t size() const { return held_.size(); }
  Claims& slot(std::size_t i) { return held_[i]; }

 private:
  std::vector<Claims> held_;
};

// Receipt i's claims: from the cache when its text was decoded before (its digest comes
// with them), else decoded now. `worth_keeping` tells whether the text deserves a place
// among the verified receipts once its signature verifies (see DecodedReceiptCache::Get).
Status decodeReceipt(const types::ChainBundle& bundle, std::size_t i, const Deps& deps,
                     HashCache& hashes, DecodedReceipts::Claims& out, bool& worth_keeping,
                     bool& from_cache) {
  const std::string& text = bundle.Receipts[i];
  worth_keeping = false;
  from_cache = false;
  if (deps.Decoded != nullptr) {
    if (auto seen = deps.Decoded->Get(text, worth_keeping)) {
      hashes.known(i, seen->digest);
      out = seen->claims;
      from_cache = true;
      return Ok();
    }
  }
  auto claims = std::make_shared<types::DelegationClaims>();
  if (auto s = receipt::decodeJWTPayload(text, *claims); !s) return s;
  out = std::move(claims);
  return Ok();
}

// One call's view of the chain: the texts as received, their claims once decoded, their
// chain hashes on demand, and the collaborators. Every check reads the same view, so a
// receipt is decoded and hashed once however many checks look at it.
struct ChainView {
  ChainView(const Context& c, const types::ChainBundle& b, const Deps& d)
      : ctx(c),
        bundle(b),
        deps(d),
        n(b.Receipts.size()),
        hashes(b.Receipts, d.Verified),
        receipts(n) {}

  const types::DelegationClaims& root() const { return receipts.front(); }
  const types::DelegationClaims& leaf() const { return receipts.back(); }

  const Context& ctx;
  const types::ChainBundle& bundle;
  const Deps& deps;
  const std::size_t n;  // delegation receipts, 1 to maxChainDepth once the view exists
  HashCache hashes;
  DecodedReceipts receipts;
  std::uint32_t worth_keeping = 0;  // receipts the decoded-receipt cache should take
  std::uint32_t from_cache = 0;     // receipts the decoded-receipt cache had
  types::InvocationReceipt inv;
  std::int64_t now = 0;  // the second the validity windows were judged at
};

// A check's answer: empty ({}) when it holds, else what the failure verdict says. The
// verdict itself is built only once, where Chain returns it.
struct Failure {
  std::string_view code;
  std::string message;
  std::string_view suggestion;
  explicit operator bool() const { return !code.empty(); }
};

// RFC 3339 in UTC with whole seconds: 2025-03-01T12:34:56Z.
std::string formatRFC3339(const anchor::GenTime& t) {
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::size_t len = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, len);
}

std::int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The bundle carries something to verify, and no more receipts than one call may cost.
// Checked on the bundle itself, before any view of it is built.
Failure checkShape(const types::ChainBundle& bundle) {
  const std::size_t n = bundle.Receipts.size();
  if (n == 0) {
    return {"EMPTY_CHAIN",
            "bundle.receipts is empty — at least one delegation receipt is required.",
            "Ensure the chain bundle includes all delegation receipts from root to leaf."};
  }
  if (n > maxChainDepth) {
    return {"CHAIN_TOO_DEEP",
            Cat("bundle has ", n, " receipts; maximum allowed chain depth is ", maxChainDepth, "."),
            "Reduce the delegation chain depth. Legitimate chains rarely exceed 4 hops."};
  }
  if (bundle.Invocation.empty()) {
    return {"MISSING_INVOCATION", "bundle.invocation is empty.",
            "Include the signed invocation receipt in the bundle."};
  }
  return {};
}

// Every payload decodes, the receipts before the invocation, so a malformed receipt is
// reported ahead of a malformed invocation.
Failure decodeAll(ChainView& c) {
  for (std::size_t i = 0; i < c.n; ++i) {
    bool keep = false, cached = false;
    if (auto s = decodeReceipt(c.bundle, i, c.deps, c.hashes, c.receipts.slot(i), keep, cached);
        !s) {
      return {"MALFORMED_RECEIPT", Cat("receipt[", i, "] JWT decoding failed: ", s.error().Text()),
              "Ensure all receipts are valid JWTs."};
    }
    if (keep) c.worth_keeping |= 1u << i;
    if (cached) c.from_cache |= 1u << i;
  }
  if (auto s = receipt::decodeJWTPayload(c.bundle.Invocation, c.inv); !s) {
    return {"MALFORMED_INVOCATION", Cat("invocation JWT decoding failed: ", s.error().Text()),
            "Ensure the invocation receipt is a valid JWT."};
  }
  return {};
}

// Each piece is the kind its place in the bundle says, issued for this protocol version;
// claims of another kind or version mean something else and are not read further.
Failure checkKinds(ChainView& c) {
  for (std::size_t i = 0; i < c.n; ++i) {
    const auto& r = c.receipts[i];
    if (r.VekType != kDelegationType) {
      return {"WRONG_TYPE",
              Cat("receipt[", i, "].vek_type is ", Quote(r.VekType), " but must be ",
                  Quote(kDelegationType), "."),
              "Only delegation receipts may appear in bundle.receipts."};
    }
    if (r.VekV != kVersion) {
      return {"VERSION_MISMATCH",
              Cat("receipt[", i, "].vek_v is ", Quote(r.VekV), " but this verifier requires ",
                  Quote(kVersion), "."),
              "Ensure all receipts are issued against VEK spec version 4.0."};
    }
  }
  const types::InvocationReceipt& inv = c.inv;
  if (inv.VekType != kInvocationType) {
    return {"WRONG_TYPE",
            Cat("invocation.vek_type is ", Quote(inv.VekType), " but must be ",
                Quote(kInvocationType), "."),
            "The invocation field must contain an invocation-receipt, not a "
            "delegation-receipt."};
  }
  if (inv.VekV != kVersion) {
    return {"VERSION_MISMATCH",
            Cat("invocation.vek_v is ", Quote(inv.VekV), " but this verifier requires ",
                Quote(kVersion), "."),
            "Ensure the invocation receipt is issued against VEK spec version 4.0."};
  }
  return {};
}

// Identifiers carry their kind in a prefix; the invocation's is also the replay key, so it
// must at least look like one before anything else relies on it.
Failure checkIdentifiers(ChainView& c) {
  for (std::size_t i = 0; i < c.n; ++i) {
    if (!c.receipts[i].Jti.starts_with("dr:")) {
      return {"INVALID_JTI",
              Cat("receipt[", i, "].jti ", Quote(c.receipts[i].Jti), " must start with 'dr:'."),
              "Delegation receipt JTIs must use the 'dr:' prefix per VEK 4.0 §5."};
    }
  }
  if (!c.inv.Jti.starts_with("inv:")) {
    return {"INVALID_JTI", Cat("invocation.jti ", Quote(c.inv.Jti), " must start with 'inv:'."),
            "Invocation receipt JTIs must use the 'inv:' prefix per VEK 4.0 §5."};
  }
  return {};
}

// The root starts the chain; a human's authority needs evidence that the human consented
// (only its presence: what the record says is the issuer's affair).
Failure checkRoot(ChainView& c) {
  const types::DelegationClaims& root = c.root();
  if (!receipt::NamesNoParent(root)) {
    return {"CHAIN_STRUCTURE", "receipt[0] must have no prev_dr_hash (it is the root delegation).",
            "The first receipt in the chain must be the root delegation with no parent."};
  }
  if (root.VekRootType && *root.VekRootType == "human" && !root.VekConsent) {
    return {"MISSING_CONSENT", "receipt[0].vek_root_type is 'human' but vek_consent is absent.",
            "Human-rooted delegations must include consent evidence (method, timestamp, "
            "session_id, policy_hash, locale)."};
  }
  return {};
}

// Each receipt names its parent's exact text by hash, so the bundle is one chain in order.
Failure checkHashLinks(ChainView& c) {
  for (std::size_t i = 1; i < c.n; ++i) {
    const std::string_view expected = c.hashes.text(i - 1);
    const types::DelegationClaims& child = c.receipts[i];
    switch (receipt::CheckHashLink(child, expected)) {
      case receipt::HashLink::Holds:
        break;
      case receipt::HashLink::Missing:
        return {"CHAIN_BREAK",
                Cat("receipt[", i, "] missing prev_dr_hash (expected ", expected, ")."),
                "Each receipt after the root must reference the hash of the previous receipt."};
      case receipt::HashLink::Mismatch:
        return {"CHAIN_BREAK",
                Cat("receipt[", i, "] prev_dr_hash mismatch: claimed ", Quote(*child.PrevDRHash),
                    ", expected ", Quote(expected), "."),
                "DR at index 0 may have been modified after DR at index 1 was issued, or "
                "the receipts are in the wrong order."};
    }
  }
  return {};
}

// Authority passes only to the audience: each receipt, then the invocation, is issued by
// the principal the receipt before it delegated to.
Failure checkIssuerLinks(ChainView& c) {
  for (std::size_t i = 1; i < c.n; ++i) {
    const auto& parent = c.receipts[i - 1];
    const auto& child = c.receipts[i];
    if (!receipt::IssuedByAudience(child.Iss, parent)) {
      return {"ISSUER_MISMATCH",
              Cat("receipt[", i, "].iss ", Quote(child.Iss), " ≠ receipt[", i - 1, "].aud ",
                  Quote(parent.Aud), "."),
              "Each delegation must be issued by the audience of the previous delegation."};
    }
  }
  if (!receipt::IssuedByAudience(c.inv.Iss, c.leaf())) {
    return {
        "INVOKER_MISMATCH",
        Cat("invocation.iss ", Quote(c.inv.Iss), " ≠ last receipt.aud ", Quote(c.leaf().Aud), "."),
        "The invocation must be issued by the audience of the leaf delegation receipt."};
  }
  return {};
}

// The invocation names, by hash, exactly the receipts it was issued under.
Failure checkChainReferences(ChainView& c) {
  const std::vector<std::string>& refs = c.inv.DrChain;
  if (refs.size() != c.n) {
    return {
        "CHAIN_REFERENCE_MISMATCH",
        Cat("invocation.dr_chain has ", refs.size(), " entries but bundle has ", c.n, " receipts."),
        "invocation.dr_chain must contain exactly one hash per receipt, in root-first "
        "order."};
  }
  for (std::size_t i = 0; i < c.n; ++i) {
    const std::string_view computed = c.hashes.text(i);
    if (refs[i] != computed) {
      return {"CHAIN_REFERENCE_MISMATCH",
              Cat("invocation.dr_chain[", i, "] ", Quote(refs[i]), " ≠ computed hash ",
                  Quote(computed), "."),
              "The dr_chain references do not match the provided receipts."};
    }
  }
  return {};
}

// Every receipt, then the invocation, is signed by its issuer. The first resolution and
// the first curve arithmetic happen here, after every structural check, so a bundle that
// does not hang together costs no network access. Delegation receipts go through the
// verified-receipt cache, keyed by the digests the hash links already computed;
// invocations are single-use, so caching them would only evict.
Failure checkSignatures(ChainView& c) {
  resolver::Resolver* resolver = c.deps.Resolver;
  auto check = [&](std::string_view compact, std::string_view iss,
                   const encoding::Sha256Digest* digest) -> Status {
    if (resolver == nullptr) {
      return Fail(Wrap("DID resolution failed", Error("no resolver configured")));
    }
    return verifyJWTSignature(c.ctx, compact, iss, *resolver, c.deps.Verified, digest);
  };
  for (std::size_t i = 0; i < c.n; ++i) {
    const encoding::Sha256Digest* digest = c.deps.Verified ? &c.hashes.digest(i) : nullptr;
    if (auto s = check(c.bundle.Receipts[i], c.receipts[i].Iss, digest); !s) {
      SignatureClass sc = classifySignatureError(s.error());
      return {sc.code, Cat("receipt[", i, "] signature check failed: ", s.error().Text()),
              sc.suggestion};
    }
  }
  if (auto s = check(c.bundle.Invocation, c.inv.Iss, nullptr); !s) {
    SignatureClass sc = classifySignatureError(s.error());
    std::string_view code =
        sc.code == "INVALID_SIGNATURE" ? "INVALID_INVOCATION_SIGNATURE" : sc.code;
    return {code, Cat("invocation signature check failed: ", s.error().Text()), sc.suggestion};
  }
  return {};
}

// Decodings are remembered only once every signature verified: text that nobody signed
// never takes a place among the verified receipts. Nor does text met for the first time:
// a chain minted for a single call would only push out one that is used again and again.
void rememberDecoded(ChainView& c) {
  if (c.deps.Decoded == nullptr) return;
  for (std::size_t i = 0; i < c.n; ++i) {
    if (!(c.worth_keeping & (1u << i))) continue;
    c.deps.Decoded->Add(c.bundle.Receipts[i], c.hashes.digest(i), c.receipts.slot(i));
  }
}

// A chain that fell apart before its signatures were checked: the receipts met a second
// time go to the cache's area for unverified text, so a client that sends the same broken
// chain again and again has it decoded once. Receipts from that area are not added again.
void rememberUnverified(ChainView& c) {
  if (c.deps.Decoded == nullptr) return;
  for (std::size_t i = 0; i < c.n; ++i) {
    if (!(c.worth_keeping & (1u << i)) || (c.from_cache & (1u << i))) continue;
    c.deps.Decoded->AddUnverified(c.bundle.Receipts[i], c.hashes.digest(i), c.receipts.slot(i));
  }
}

// What is delegated stays within the root's command: each receipt and the invocation are
// compared with the root, never with their parent.
Failure checkCommands(ChainView& c) {
  const std::string_view root_cmd = c.root().Cmd;
  for (std::size_t i = 1; i < c.n; ++i) {
    const std::string_view cmd = c.receipts[i].Cmd;
    if (!receipt::cmdIsSubpath(root_cmd, cmd)) {
      return {"COMMAND_MISMATCH",
              Cat("receipt[", i, "].cmd ", Quote(cmd),
                  " is not equal to or a sub-path of root cmd ", Quote(root_cmd), "."),
              "All delegation receipts in a chain must delegate the same command or a "
              "sub-command."};
    }
  }
  if (!receipt::cmdIsSubpath(root_cmd, c.inv.Cmd)) {
    return {"COMMAND_MISMATCH",
            Cat("invocation.cmd ", Quote(c.inv.Cmd), " is not equal to or a sub-path of root cmd ",
                Quote(root_cmd), "."),
            "The invocation command must match or be a sub-path of the delegated command."};
  }
  return {};
}

// The whole chain and the invocation act for the one resource owner the root names.
Failure checkSubjects(ChainView& c) {
  const types::DelegationClaims& root = c.root();
  for (std::size_t i = 1; i < c.n; ++i) {
    const std::string_view sub = c.receipts[i].Sub;
    if (!receipt::SameSubject(sub, root)) {
      return {"SUBJECT_MISMATCH",
              Cat("receipt[", i, "].sub ", Quote(sub), " ≠ root sub ", Quote(root.Sub), "."),
              "All delegation receipts must carry the same sub (the original resource "
              "owner)."};
    }
  }
  if (!receipt::SameSubject(c.inv.Sub, root)) {
    return {"INVOCATION_SUBJECT_MISMATCH",
            Cat("invocation.sub ", Quote(c.inv.Sub), " ≠ chain root sub ", Quote(root.Sub), "."),
            "The invocation must reference the same subject as the delegation chain."};
  }
  return {};
}

// An invocation meant for another tool server must not be honoured here; a verifier
// without an identity of its own accepts any.
Failure checkToolServer(ChainView& c) {
  const std::string& identity = c.deps.ServerIdentity;
  if (!identity.empty() && c.inv.ToolServer != identity) {
    return {"TOOL_SERVER_MISMATCH",
            Cat("invocation.tool_server ", Quote(c.inv.ToolServer), " ≠ expected server identity ",
                Quote(identity), "."),
            "The invocation targets a different tool server than this verifier."};
  }
  return {};
}

// A sub-delegation can only narrow what its parent granted: no wider policy, no earlier
// start, no later expiry.
Failure checkParentBounds(ChainView& c) {
  for (std::size_t i = 1; i < c.n; ++i) {
    const auto& parent = c.receipts[i - 1];
    const auto& child = c.receipts[i];
    if (auto s = policy::CheckAttenuation(parent.Policy, child.Policy); !s) {
      return {"POLICY_ESCALATION",
              Cat("receipt[", i, "] escalates policy beyond parent: ", s.error().Text()),
              "A sub-delegation cannot grant more permissions than its parent."};
    }
    if (!receipt::StartsWithinParent(child, parent)) {
      return {"TEMPORAL_BOUNDS_VIOLATION",
              Cat("receipt[", i, "].nbf ", child.Nbf, " < receipt[", i - 1, "].nbf ", parent.Nbf,
                  " — child cannot activate before parent."),
              "A sub-delegation cannot become active before its parent delegation."};
    }
    if (!receipt::EndsWithinParent(child, parent)) {
      return {"TEMPORAL_BOUNDS_VIOLATION",
              Cat("receipt[", i, "].exp ", *child.Exp, " > receipt[", i - 1, "].exp ", *parent.Exp,
                  " — child cannot outlive parent."),
              "A sub-delegation cannot expire after its parent delegation."};
    }
  }
  return {};
}

// Every receipt's policy binds the invocation, the root's included: an ancestor's limit
// holds even where a descendant leaves that dimension open.
Failure checkArguments(ChainView& c) {
  for (std::size_t i = 0; i < c.n; ++i) {
    if (auto s = policy::Evaluate(c.receipts[i].Policy, c.inv.Args); !s) {
      return {"POLICY_VIOLATION",
              Cat("receipt[", i, "] policy violated by invocation args: ", s.error().Text()),
              "The invocation arguments exceed the permissions granted in the delegation "
              "chain."};
    }
  }
  return {};
}

// Every receipt is within its validity window now; the clock is read once, so all
// receipts are judged at the same second.
Failure checkValidityWindow(ChainView& c) {
  const std::int64_t now = c.deps.NowFunc ? c.deps.NowFunc() : systemNow();
  c.now = now;
  for (std::size_t i = 0; i < c.n; ++i) {
    const auto& r = c.receipts[i];
    if (receipt::NotYetValid(r, now)) {
      return {"NOT_YET_VALID",
              Cat("receipt[", i, "] is not valid until ", r.Nbf, " (now: ", now, ")."),
              "The delegation receipt is not yet active — check the nbf timestamp."};
    }
    if (receipt::ExpiredAt(r, now)) {
      return {"EXPIRED", Cat("receipt[", i, "] expired at ", *r.Exp, " (now: ", now, ")."),
              "The delegation has expired — the delegator must issue a new one."};
    }
  }
  return {};
}

// The configured status list has not revoked a receipt. A list that cannot be had fails
// the verification: a revocation that could not be checked is not assumed absent.
Failure checkRemoteRevocation(ChainView& c) {
  revocation::StatusChecker* list = c.deps.Revocation;
  if (list == nullptr) return {};
  for (std::size_t i = 0; i < c.n; ++i) {
    const auto& idx = c.receipts[i].VekStatusListIndex;
    if (!idx) continue;
    auto revoked = list->IsRevoked(c.ctx, *idx);
    if (!revoked) {
      return {"REVOCATION_CHECK_FAILED",
              Cat("receipt[", i, "] revocation check failed: ", revoked.error().Text()),
              "The revocation status list could not be fetched. Retry or contact the "
              "issuer."};
    }
    if (*revoked) {
      return {"REVOKED", Cat("receipt[", i, "] has been revoked (status list index ", *idx, ")."),
              kRevokedSuggestion};
    }
  }
  return {};
}

// This service's own revocations, made through the admin endpoint; after the remote list,
// so a receipt revoked in both places is reported as revoked by its issuer. A set that
// cannot answer yet (shared through Redis and not loaded) fails the receipt as a check that
// could not be made, like an unavailable status list: closed, but worth a retry.
Failure checkLocalRevocation(ChainView& c) {
  revocation::LocalStore* local = c.deps.LocalRevocation;
  if (local == nullptr) return {};
  for (std::size_t i = 0; i < c.n; ++i) {
    const auto& idx = c.receipts[i].VekStatusListIndex;
    if (!idx) continue;
    auto revoked = local->Lookup(*idx);
    if (!revoked) {
      return {"REVOCATION_CHECK_FAILED",
              Cat("receipt[", i, "] revocation check failed: ", revoked.error().Text()),
              "The shared revocation set could not be loaded yet. Retry or contact the service "
              "operator."};
    }
    if (*revoked) {
      return {"REVOKED",
              Cat("receipt[", i, "] has been locally revoked (status list index ", *idx, ")."),
              kRevokedSuggestion};
    }
  }
  return {};
}

// Every delegation receipt of a valid chain is kept under its chain hash. A failed put
// only degrades the verdict with a warning: the chain is valid whether or not it was kept.
void persist(ChainView& c, VerificationResult& result) {
  if (c.deps.Store == nullptr) return;
  for (std::size_t i = 0; i < c.n; ++i) {
    const std::string_view key = c.hashes.text(i);
    if (auto s = c.deps.Store->Put(key, c.bundle.Receipts[i]); !s) {
      log::Warn("store: Put failed", {{"hash", key}, {"error", s.error().Text()}});
      result.StoreWarnings.push_back(
          Cat("receipt ", key, " could not be persisted: ", s.error().Text()));
    }
  }
}

// When asked for, the time each receipt's stored timestamp token attests. It reads what
// persist stored, so a token the anchored store obtained inside its put is already there.
void reportTimestamps(ChainView& c, VerificationResult& result) {
  if (!c.deps.IncludeTimestamps || c.deps.Store == nullptr) return;
  result.Timestamps.reserve(c.n);
  for (std::size_t i = 0; i < c.n; ++i) {
    types::TimestampResult& entry = result.Timestamps.emplace_back();
    entry.Index = static_cast<std::int64_t>(i);
    auto token = c.deps.Store->Get(Cat(c.hashes.text(i), ".tst"));
    if (!token) {
      entry.Error = "no timestamp token stored for this receipt";
      continue;
    }
    auto when = anchor::VerifyTimestampTrusted(*token, c.hashes.digest(i), c.deps.TSARootPool);
    if (!when) {
      entry.Error = when.error().Text();
      continue;
    }
    entry.Valid = true;
    entry.Time = formatRFC3339(*when);
  }
}

// What the chain establishes, taken from the root and the leaf; nothing of the invocation.
void describeChain(ChainView& c, VerificationResult& result) {
  const types::DelegationClaims& root = c.root();
  types::VerificationContext& vc = result.Context.emplace();
  vc.ChainDepth = static_cast<std::int64_t>(c.n);
  vc.LeafPolicy = c.leaf().Policy;
  if (root.VekConsent) vc.SessionID = root.VekConsent->SessionID;
  vc.RootPrincipal = root.Iss;
  if (root.VekRootType) vc.RootType.emplace(*root.VekRootType);
  vc.ConsentRecord = root.VekConsent;
  vc.Regulatory = root.VekRegulatory;
  if (root.CorrelationID) vc.CorrelationID.emplace(*root.CorrelationID);
}

// The verdict of a chain that passed every check.
VerificationResult success(ChainView& c) {
  VerificationResult result;
  result.Valid = true;
  persist(c, result);
  reportTimestamps(c, result);
  describeChain(c, result);
  return result;
}

// The failure verdict of the check that failed.
VerificationResult failed(Failure&& f) {
  return Invalid(std::string(f.code), std::move(f.message), std::string(f.suggestion));
}

}  // namespace

VerificationResult Chain(const Context& ctx, const types::ChainBundle& bundle, const Deps& deps) {
  return Chain(ctx, bundle, deps, nullptr);
}

// The checks in the order they run; the first failure decides the verdict.
VerificationResult Chain(const Context& ctx, const types::ChainBundle& bundle, const Deps& deps,
                         Facts* facts) {
  if (Failure f = checkShape(bundle)) return failed(std::move(f));
  ChainView c(ctx, bundle, deps);
  // Structure first: a bundle that does not hang together costs no resolution.
  if (Failure f = decodeAll(c)) return failed(std::move(f));
  auto fell_apart = [&c](Failure&& f) {
    rememberUnverified(c);
    return failed(std::move(f));
  };
  if (Failure f = checkKinds(c)) return fell_apart(std::move(f));
  if (Failure f = checkIdentifiers(c)) return fell_apart(std::move(f));
  if (Failure f = checkRoot(c)) return fell_apart(std::move(f));
  if (Failure f = checkHashLinks(c)) return fell_apart(std::move(f));
  if (Failure f = checkIssuerLinks(c)) return fell_apart(std::move(f));
  if (Failure f = checkChainReferences(c)) return fell_apart(std::move(f));
  // Then the signatures: only claims known to come from their issuers reach the policy,
  // time and revocation checks and the store.
  if (Failure f = checkSignatures(c)) return failed(std::move(f));
  rememberDecoded(c);
  if (Failure f = checkCommands(c)) return failed(std::move(f));
  if (Failure f = checkSubjects(c)) return failed(std::move(f));
  if (Failure f = checkToolServer(c)) return failed(std::move(f));
  if (Failure f = checkParentBounds(c)) return failed(std::move(f));
  if (Failure f = checkArguments(c)) return failed(std::move(f));
  if (Failure f = checkValidityWindow(c)) return failed(std::move(f));
  // Last, the checks that may touch the network or another store.
  if (Failure f = checkRemoteRevocation(c)) return failed(std::move(f));
  if (Failure f = checkLocalRevocation(c)) return failed(std::move(f));
  VerificationResult result = success(c);
  if (facts != nullptr) {
    facts->Expires.reset();
    for (std::size_t i = 0; i < c.n; ++i) {
      const auto& r = c.receipts[i];
      if (r.Exp && (!facts->Expires || *r.Exp < *facts->Expires)) facts->Expires = *r.Exp;
    }
    facts->Now = c.now;
    facts->Invocation = std::move(c.inv);
  }
  return result;
}

}  // namespace vek::verify
