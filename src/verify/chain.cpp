// The verifier's pipeline, stage by stage; the texts of every verdict live here.
#include "verify/chain.h"

#include <array>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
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
class hashCache {
 public:
  explicit hashCache(const std::vector<std::string>& receipts) : receipts_(receipts) {}
  const std::string& text(std::size_t i) {
    if (!(have_text_ & (1u << i))) {
      text_[i] = receipt::chainHashText(digest(i));
      have_text_ |= 1u << i;
    }
    return text_[i];
  }
  const encoding::Sha256Digest& digest(std::size_t i) {
    if (!(have_digest_ & (1u << i))) known(i, encoding::Sha256(receipts_[i]));
    return digest_[i];
  }
  // Receipt i's digest, known without hashing (the decoded-receipt cache had its text).
  void known(std::size_t i, const encoding::Sha256Digest& d) {
    digest_[i] = d;
    have_digest_ |= 1u << i;
  }

 private:
  const std::vector<std::string>& receipts_;
  std::uint32_t have_digest_ = 0;
  std::uint32_t have_text_ = 0;
  std::array<encoding::Sha256Digest, maxChainDepth> digest_;
  std::array<std::string, maxChainDepth> text_;
};

// The decoded receipts, each decoded here or shared with the decoded-receipt cache.
class decodedReceipts {
 public:
  using Claims = std::shared_ptr<const types::DelegationReceipt>;
  explicit decodedReceipts(std::size_t n) : held_(n) {}
  const types::DelegationReceipt& operator[](std::size_t i) const { return *held_[i]; }
  const types::DelegationReceipt& front() const { return *held_.front(); }
  const types::DelegationReceipt& back() const { return *held_.back(); }
  std::size_t size() const { return held_.size(); }
  Claims& slot(std::size_t i) { return held_[i]; }

 private:
  std::vector<Claims> held_;
};

// Receipt i's claims: from the cache when its text was decoded before (its digest comes
// with them), else decoded now.
Status decodeReceipt(const types::ChainBundle& bundle, std::size_t i, const Deps& deps,
                     hashCache& hashes, decodedReceipts::Claims& out) {
  const std::string& text = bundle.Receipts[i];
  if (deps.Decoded != nullptr) {
    if (auto seen = deps.Decoded->Get(text)) {
      hashes.known(i, seen->digest);
      out = seen->claims;
      return Ok();
    }
  }
  auto claims = std::make_shared<types::DelegationReceipt>();
  if (auto s = receipt::decodeJWTPayload(text, *claims); !s) return s;
  out = std::move(claims);
  return Ok();
}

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

// Signatures: every receipt, then the invocation.
// Delegation receipts go through the verified-receipt cache, keyed by the digests the hash
// links already computed; invocations are single-use, so caching them would only evict.
std::optional<VerificationResult> checkSignatures(const Context& ctx,
                                                  const types::ChainBundle& bundle,
                                                  const decodedReceipts& rs,
                                                  const types::InvocationReceipt& inv,
                                                  const Deps& deps, hashCache& hashes) {
  resolver::Resolver* resolver = deps.Resolver;
  auto check = [&](std::string_view compact, std::string_view iss,
                   const encoding::Sha256Digest* digest) -> Status {
    if (resolver == nullptr) {
      return Fail(Wrap("DID resolution failed", Error("no resolver configured")));
    }
    return verifyJWTSignature(ctx, compact, iss, *resolver, deps.Verified, digest);
  };
  for (std::size_t i = 0; i < rs.size(); ++i) {
    const encoding::Sha256Digest* digest = deps.Verified ? &hashes.digest(i) : nullptr;
    if (auto s = check(bundle.Receipts[i], rs[i].Iss, digest); !s) {
      signatureClass c = classifySignatureError(s.error());
      return Invalid(std::string(c.code),
                     Cat("receipt[", i, "] signature check failed: ", s.error().Text()),
                     std::string(c.suggestion));
    }
  }
  if (auto s = check(bundle.Invocation, inv.Iss, nullptr); !s) {
    signatureClass c = classifySignatureError(s.error());
    std::string_view code = c.code == "INVALID_SIGNATURE" ? "INVALID_INVOCATION_SIGNATURE" : c.code;
    return Invalid(std::string(code), Cat("invocation signature check failed: ", s.error().Text()),
                   std::string(c.suggestion));
  }
  return std::nullopt;
}

}  // namespace

VerificationResult Chain(const Context& ctx, const types::ChainBundle& bundle, const Deps& deps) {
  return Chain(ctx, bundle, deps, nullptr);
}

VerificationResult Chain(const Context& ctx, const types::ChainBundle& bundle, const Deps& deps,
                         std::string* invocation_jti) {
  // Stage 1: bundle shape.
  const std::size_t n = bundle.Receipts.size();
  if (n == 0) {
    return Invalid("EMPTY_CHAIN",
                   "bundle.receipts is empty — at least one delegation receipt is required.",
                   "Ensure the chain bundle includes all delegation receipts from root to leaf.");
  }
  if (n > maxChainDepth) {
    return Invalid(
        "CHAIN_TOO_DEEP",
        Cat("bundle has ", n, " receipts; maximum allowed chain depth is ", maxChainDepth, "."),
        "Reduce the delegation chain depth. Legitimate chains rarely exceed 4 hops.");
  }
  if (bundle.Invocation.empty()) {
    return Invalid("MISSING_INVOCATION", "bundle.invocation is empty.",
                   "Include the signed invocation receipt in the bundle.");
  }

  // Stage 2: decoding, every receipt first, then the invocation.
  hashCache hashes(bundle.Receipts);
  decodedReceipts receipts(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (auto s = decodeReceipt(bundle, i, deps, hashes, receipts.slot(i)); !s) {
      return Invalid("MALFORMED_RECEIPT",
                     Cat("receipt[", i, "] JWT decoding failed: ", s.error().Text()),
                     "Ensure all receipts are valid JWTs.");
    }
  }
  types::InvocationReceipt inv;
  if (auto s = receipt::decodeJWTPayload(bundle.Invocation, inv); !s) {
    return Invalid("MALFORMED_INVOCATION",
                   Cat("invocation JWT decoding failed: ", s.error().Text()),
                   "Ensure the invocation receipt is a valid JWT.");
  }

  // Stage 3: kind and version.
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = receipts[i];
    if (r.VekType != kDelegationType) {
      return Invalid("WRONG_TYPE",
                     Cat("receipt[", i, "].vek_type is ", Quote(r.VekType), " but must be ",
                         Quote(kDelegationType), "."),
                     "Only delegation receipts may appear in bundle.receipts.");
    }
    if (r.VekV != kVersion) {
      return Invalid("VERSION_MISMATCH",
                     Cat("receipt[", i, "].vek_v is ", Quote(r.VekV),
                         " but this verifier requires ", Quote(kVersion), "."),
                     "Ensure all receipts are issued against VEK spec version 4.0.");
    }
  }
  if (inv.VekType != kInvocationType) {
    return Invalid("WRONG_TYPE",
                   Cat("invocation.vek_type is ", Quote(inv.VekType), " but must be ",
                       Quote(kInvocationType), "."),
                   "The invocation field must contain an invocation-receipt, not a "
                   "delegation-receipt.");
  }
  if (inv.VekV != kVersion) {
    return Invalid("VERSION_MISMATCH",
                   Cat("invocation.vek_v is ", Quote(inv.VekV), " but this verifier requires ",
                       Quote(kVersion), "."),
                   "Ensure the invocation receipt is issued against VEK spec version 4.0.");
  }

  // Stage 4: identifier prefixes.
  for (std::size_t i = 0; i < n; ++i) {
    if (!receipts[i].Jti.starts_with("dr:")) {
      return Invalid(
          "INVALID_JTI",
          Cat("receipt[", i, "].jti ", Quote(receipts[i].Jti), " must start with 'dr:'."),
          "Delegation receipt JTIs must use the 'dr:' prefix per VEK 4.0 §5.");
    }
  }
  if (!inv.Jti.starts_with("inv:")) {
    return Invalid("INVALID_JTI",
                   Cat("invocation.jti ", Quote(inv.Jti), " must start with 'inv:'."),
                   "Invocation receipt JTIs must use the 'inv:' prefix per VEK 4.0 §5.");
  }

  // Stage 5: root rules.
  const types::DelegationReceipt& root = receipts.front();
  if (root.PrevDRHash) {
    return Invalid("CHAIN_STRUCTURE",
                   "receipt[0] must have no prev_dr_hash (it is the root delegation).",
                   "The first receipt in the chain must be the root delegation with no parent.");
  }
  if (root.VekRootType && *root.VekRootType == "human" && !root.VekConsent) {
    return Invalid("MISSING_CONSENT",
                   "receipt[0].vek_root_type is 'human' but vek_consent is absent.",
                   "Human-rooted delegations must include consent evidence (method, timestamp, "
                   "session_id, policy_hash, locale).");
  }

  // Stage 6: hash links.
  for (std::size_t i = 1; i < n; ++i) {
    const std::string& expected = hashes.text(i - 1);
    const auto& claimed = receipts[i].PrevDRHash;
    if (!claimed) {
      return Invalid(
          "CHAIN_BREAK", Cat("receipt[", i, "] missing prev_dr_hash (expected ", expected, ")."),
          "Each receipt after the root must reference the hash of the previous receipt.");
    }
    if (*claimed != expected) {
      return Invalid("CHAIN_BREAK",
                     Cat("receipt[", i, "] prev_dr_hash mismatch: claimed ", Quote(*claimed),
                         ", expected ", Quote(expected), "."),
                     "DR at index 0 may have been modified after DR at index 1 was issued, or the "
                     "receipts are in the wrong order.");
    }
  }

  // Stage 7: issuer links.
  for (std::size_t i = 1; i < n; ++i) {
    if (receipts[i].Iss != receipts[i - 1].Aud) {
      return Invalid("ISSUER_MISMATCH",
                     Cat("receipt[", i, "].iss ", Quote(receipts[i].Iss), " ≠ receipt[", i - 1,
                         "].aud ", Quote(receipts[i - 1].Aud), "."),
                     "Each delegation must be issued by the audience of the previous delegation.");
    }
  }
  const types::DelegationReceipt& leaf = receipts.back();
  if (inv.Iss != leaf.Aud) {
    return Invalid(
        "INVOKER_MISMATCH",
        Cat("invocation.iss ", Quote(inv.Iss), " ≠ last receipt.aud ", Quote(leaf.Aud), "."),
        "The invocation must be issued by the audience of the leaf delegation receipt.");
  }

  // Stage 8: the invocation's chain references.
  if (inv.DrChain.size() != n) {
    return Invalid("CHAIN_REFERENCE_MISMATCH",
                   Cat("invocation.dr_chain has ", inv.DrChain.size(), " entries but bundle has ",
                       n, " receipts."),
                   "invocation.dr_chain must contain exactly one hash per receipt, in root-first "
                   "order.");
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& computed = hashes.text(i);
    if (inv.DrChain[i] != computed) {
      return Invalid("CHAIN_REFERENCE_MISMATCH",
                     Cat("invocation.dr_chain[", i, "] ", Quote(inv.DrChain[i]),
                         " ≠ computed hash ", Quote(computed), "."),
                     "The dr_chain references do not match the provided receipts.");
    }
  }

  // Stage 9: signatures; the first resolution and the first curve arithmetic happen here.
  if (auto bad = checkSignatures(ctx, bundle, receipts, inv, deps, hashes)) return std::move(*bad);
  // Decodings are remembered only now that every signature verified: text nobody signed
  // never takes a place in the cache.
  if (deps.Decoded != nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      deps.Decoded->Add(bundle.Receipts[i], hashes.digest(i), receipts.slot(i));
    }
  }

  // Stage 10: command scope, always against the root's command.
  const std::string& root_cmd = root.Cmd;
  for (std::size_t i = 1; i < n; ++i) {
    if (!receipt::cmdIsSubpath(root_cmd, receipts[i].Cmd)) {
      return Invalid("COMMAND_MISMATCH",
                     Cat("receipt[", i, "].cmd ", Quote(receipts[i].Cmd),
                         " is not equal to or a sub-path of root cmd ", Quote(root_cmd), "."),
                     "All delegation receipts in a chain must delegate the same command or a "
                     "sub-command.");
    }
  }
  if (!receipt::cmdIsSubpath(root_cmd, inv.Cmd)) {
    return Invalid("COMMAND_MISMATCH",
                   Cat("invocation.cmd ", Quote(inv.Cmd),
                       " is not equal to or a sub-path of root cmd ", Quote(root_cmd), "."),
                   "The invocation command must match or be a sub-path of the delegated command.");
  }

  // Stage 11: subject.
  const std::string& root_sub = root.Sub;
  for (std::size_t i = 1; i < n; ++i) {
    if (receipts[i].Sub != root_sub) {
      return Invalid("SUBJECT_MISMATCH",
                     Cat("receipt[", i, "].sub ", Quote(receipts[i].Sub), " ≠ root sub ",
                         Quote(root_sub), "."),
                     "All delegation receipts must carry the same sub (the original resource "
                     "owner).");
    }
  }
  if (inv.Sub != root_sub) {
    return Invalid(
        "INVOCATION_SUBJECT_MISMATCH",
        Cat("invocation.sub ", Quote(inv.Sub), " ≠ chain root sub ", Quote(root_sub), "."),
        "The invocation must reference the same subject as the delegation chain.");
  }

  // Stage 12: tool server.
  if (!deps.ServerIdentity.empty() && inv.ToolServer != deps.ServerIdentity) {
    return Invalid("TOOL_SERVER_MISMATCH",
                   Cat("invocation.tool_server ", Quote(inv.ToolServer),
                       " ≠ expected server identity ", Quote(deps.ServerIdentity), "."),
                   "The invocation targets a different tool server than this verifier.");
  }

  // Stage 13: attenuation and time bounds, parent to child.
  for (std::size_t i = 1; i < n; ++i) {
    const auto& parent = receipts[i - 1];
    const auto& child = receipts[i];
    if (auto s = policy::CheckAttenuation(parent.Policy, child.Policy); !s) {
      return Invalid("POLICY_ESCALATION",
                     Cat("receipt[", i, "] escalates policy beyond parent: ", s.error().Text()),
                     "A sub-delegation cannot grant more permissions than its parent.");
    }
    if (child.Nbf < parent.Nbf) {
      return Invalid("TEMPORAL_BOUNDS_VIOLATION",
                     Cat("receipt[", i, "].nbf ", child.Nbf, " < receipt[", i - 1, "].nbf ",
                         parent.Nbf, " — child cannot activate before parent."),
                     "A sub-delegation cannot become active before its parent delegation.");
    }
    if (child.Exp && parent.Exp && *child.Exp > *parent.Exp) {
      return Invalid("TEMPORAL_BOUNDS_VIOLATION",
                     Cat("receipt[", i, "].exp ", *child.Exp, " > receipt[", i - 1, "].exp ",
                         *parent.Exp, " — child cannot outlive parent."),
                     "A sub-delegation cannot expire after its parent delegation.");
    }
  }

  // Stage 14: every receipt's policy binds the invocation, the root's included.
  for (std::size_t i = 0; i < n; ++i) {
    if (auto s = policy::Evaluate(receipts[i].Policy, inv.Args); !s) {
      return Invalid("POLICY_VIOLATION",
                     Cat("receipt[", i, "] policy violated by invocation args: ", s.error().Text()),
                     "The invocation arguments exceed the permissions granted in the delegation "
                     "chain.");
    }
  }

  // Stage 15: validity window, with the clock read once and no skew allowance.
  const std::int64_t now = deps.NowFunc ? deps.NowFunc() : systemNow();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = receipts[i];
    if (now < r.Nbf) {
      return Invalid("NOT_YET_VALID",
                     Cat("receipt[", i, "] is not valid until ", r.Nbf, " (now: ", now, ")."),
                     "The delegation receipt is not yet active — check the nbf timestamp.");
    }
    if (r.Exp && now > *r.Exp) {
      return Invalid("EXPIRED", Cat("receipt[", i, "] expired at ", *r.Exp, " (now: ", now, ")."),
                     "The delegation has expired — the delegator must issue a new one.");
    }
  }

  // Stage 16: remote revocation; an unreachable list fails the verification.
  if (deps.Revocation != nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto& idx = receipts[i].VekStatusListIndex;
      if (!idx) continue;
      auto revoked = deps.Revocation->IsRevoked(ctx, *idx);
      if (!revoked) {
        return Invalid("REVOCATION_CHECK_FAILED",
                       Cat("receipt[", i, "] revocation check failed: ", revoked.error().Text()),
                       "The revocation status list could not be fetched. Retry or contact the "
                       "issuer.");
      }
      if (*revoked) {
        return Invalid("REVOKED",
                       Cat("receipt[", i, "] has been revoked (status list index ", *idx, ")."),
                       std::string(kRevokedSuggestion));
      }
    }
  }

  // Stage 17: local revocation.
  if (deps.LocalRevocation != nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto& idx = receipts[i].VekStatusListIndex;
      if (idx && deps.LocalRevocation->IsRevoked(*idx)) {
        return Invalid(
            "REVOKED",
            Cat("receipt[", i, "] has been locally revoked (status list index ", *idx, ")."),
            std::string(kRevokedSuggestion));
      }
    }
  }

  VerificationResult result;
  result.Valid = true;

  // Stage 18: persistence; a failed put only degrades the verdict with a warning.
  if (deps.Store != nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& key = hashes.text(i);
      if (auto s = deps.Store->Put(key, bundle.Receipts[i]); !s) {
        log::Warn("store: Put failed", {{"hash", key}, {"error", s.error().Text()}});
        result.StoreWarnings.push_back(
            Cat("receipt ", key, " could not be persisted: ", s.error().Text()));
      }
    }
  }

  // Stage 19: the timestamp report; it reads what the puts above stored.
  if (deps.IncludeTimestamps && deps.Store != nullptr) {
    result.Timestamps.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      types::TimestampResult& entry = result.Timestamps.emplace_back();
      entry.Index = static_cast<std::int64_t>(i);
      auto token = deps.Store->Get(Cat(hashes.text(i), ".tst"));
      if (!token) {
        entry.Error = "no timestamp token stored for this receipt";
        continue;
      }
      auto when = anchor::VerifyTimestampTrusted(*token, hashes.digest(i), deps.TSARootPool);
      if (!when) {
        entry.Error = when.error().Text();
        continue;
      }
      entry.Valid = true;
      entry.Time = formatRFC3339(*when);
    }
  }

  // Stage 20: the verified context, taken from the root and the leaf.
  types::VerificationContext& c = result.Context.emplace();
  c.ChainDepth = static_cast<std::int64_t>(n);
  c.LeafPolicy = receipts.back().Policy;
  if (root.VekConsent) c.SessionID = root.VekConsent->SessionID;
  c.RootPrincipal = root.Iss;
  c.RootType = root.VekRootType;
  c.ConsentRecord = root.VekConsent;
  c.Regulatory = root.VekRegulatory;
  c.CorrelationID = root.CorrelationID;
  if (invocation_jti != nullptr) *invocation_jti = std::move(inv.Jti);
  return result;
}

}  // namespace vek::verify
