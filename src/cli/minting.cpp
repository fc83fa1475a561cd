// Minting receipts for vekctl: the claims from the user's input and the parent, and the
// checks that hold them to the verifier's rules before anything is signed.
#include "cli/minting.h"

#include "base/text.h"
#include "cli/args.h"
#include "policy/policy.h"
#include "receipt/compact.h"
#include "receipt/rules.h"
#include "resolver/did.h"
#include "resolver/resolver.h"

namespace vek::cli {
namespace {

Result<types::DelegationReceipt> decodeDelegation(std::string_view compact, std::string_view what) {
  types::DelegationReceipt d;
  if (auto st = receipt::decodeJWTPayload(compact, d); !st) {
    return FailWrap(text::Cat(what, " is not a delegation receipt"), st.error());
  }
  if (d.VekType != "delegation-receipt") {
    return Fail(
        text::Cat(what, " is not a delegation receipt: its vek_type is ", text::Quote(d.VekType)));
  }
  return d;
}

// The audience signs the next receipt or the invocation, so the verifier must be able to
// resolve it. A did:key is decoded here; of a did:web only the document's address is made:
// its host may publish the document after the delegation is minted.
Status checkAudience(std::string_view aud) {
  auto refuse = [&](std::string_view why) {
    return Fail(text::Cat("--aud ", text::Quote(aud),
                          " is not a DID the verifier can resolve: ", why, kNoCheckHint));
  };
  if (aud.starts_with("did:web:")) {
    if (aud.size() > resolver::kMaxDidWebBytes) {
      return refuse(text::Cat("longer than ", resolver::kMaxDidWebBytes, " bytes"));
    }
    if (auto url = resolver::didWebDocumentURL(aud); !url) return refuse(url.error().Text());
    return Ok();
  }
  if (!aud.starts_with("did:key:z")) {
    return refuse("unsupported DID method (did:key:z... and did:web:... resolve)");
  }
  if (auto key = resolver::resolveDidKey(aud); !key) return refuse(key.error().Text());
  return Ok();
}

// The issuer a receipt names: --iss, or the key's own did:key. Another did:key than the
// key's cannot verify; a did:web's document is fetched by the check after signing.
Result<std::string> issuerFor(const mint::KeyPair& key, const std::optional<std::string>& iss,
                              bool check) {
  if (!iss) return key.DID();
  if (check && iss->starts_with("did:key:") && *iss != key.DID()) {
    return Fail(
        text::Cat("--iss ", *iss, " is not this key's did:key (", key.DID(), ")", kNoCheckHint));
  }
  if (check && !iss->starts_with("did:key:") && !iss->starts_with("did:web:")) {
    return Fail(text::Cat("--iss ", text::Quote(*iss), " is neither a did:key nor a did:web",
                          kNoCheckHint));
  }
  return *iss;
}

// The receipt's claims: what the user gave, the rest from the parent or the defaults.
types::DelegationReceipt draftDelegation(const DelegationInput& in, const std::string& iss,
                                         const std::optional<types::DelegationReceipt>& parent,
                                         std::int64_t now) {
  types::DelegationReceipt d =
      mint::NewDelegation(in.cmd ? *in.cmd : parent->Cmd, in.sub ? *in.sub : parent->Sub, now);
  d.Iss = iss;
  d.Aud = in.aud;
  d.Policy = in.policy ? *in.policy : (parent ? parent->Policy : types::Policy{});
  d.Nbf = in.nbf ? *in.nbf : now - 60;
  if (!in.nbf && parent && parent->Nbf > d.Nbf) d.Nbf = parent->Nbf;
  if (in.exp_given) {
    d.Exp = in.exp;
  } else {
    d.Exp = now + in.ttl;
    if (parent && parent->Exp && *parent->Exp < *d.Exp) d.Exp = parent->Exp;
  }
  if (parent) d.PrevDRHash = receipt::computeChainHash(*in.parent);
  d.VekStatusListIndex = in.status_index;
  d.VekRootType = in.root_type;
  d.VekConsent = in.consent;
  d.VekRegulatory = in.regulatory;
  d.CorrelationID = in.correlation_id;
  d.Budget = in.budget;
  return d;
}

// What the verifier holds a child to against its parent.
Status checkAgainstParent(const types::DelegationReceipt& d, const types::DelegationReceipt& parent,
                          std::int64_t now) {
  if (!receipt::IssuedByAudience(d.Iss, parent)) {
    return Fail(text::Cat("this key (", d.Iss, ") is not the parent's audience (", parent.Aud,
                          "): sign with the key the parent delegated to", kNoCheckHint));
  }
  if (!receipt::SameSubject(d.Sub, parent)) {  // the parent carries the root's
    return Fail(text::Cat("--sub ", text::Quote(d.Sub), " differs from the chain's subject ",
                          text::Quote(parent.Sub), kNoCheckHint));
  }
  if (!receipt::StartsWithinParent(d, parent)) {
    return Fail(text::Cat("--nbf ", d.Nbf, " is before the parent's nbf ", parent.Nbf,
                          ": a delegation cannot start before its parent", kNoCheckHint));
  }
  if (receipt::ExpiredAt(parent, now)) {
    return Fail(text::Cat("the parent expired at ", FormatTime(*parent.Exp), kNoCheckHint));
  }
  if (!receipt::EndsWithinParent(d, parent)) {
    return Fail(text::Cat("--exp ", *d.Exp, " is after the parent's exp ", *parent.Exp,
                          ": a delegation cannot outlive its parent", kNoCheckHint));
  }
  if (auto st = policy::CheckAttenuation(parent.Policy, d.Policy); !st) {
    return Fail(
        text::Cat("the policy grants more than the parent's: ", st.error().Text(), kNoCheckHint));
  }
  return Ok();
}

Status checkDelegation(const types::DelegationReceipt& d,
                       const std::optional<types::DelegationReceipt>& parent, std::int64_t now) {
  if (d.Exp && *d.Exp < d.Nbf) {
    return Fail(text::Cat("the receipt would expire (", FormatTime(*d.Exp),
                          ") before it becomes valid (", FormatTime(d.Nbf), ")", kNoCheckHint));
  }
  if (!parent && d.VekRootType == "human" && !d.VekConsent) {
    return Fail(
        text::Cat("a root of type \"human\" needs --consent (method, timestamp, session_id, "
                  "policy_hash, locale)",
                  kNoCheckHint));
  }
  if (parent) {
    if (auto st = checkAgainstParent(d, *parent, now); !st) return st;
  }
  // The verifier refuses a receipt once now is past its expiry.
  if (d.Exp && now > *d.Exp) {
    return Fail(text::Cat("the receipt would be expired already (exp ", FormatTime(*d.Exp), ", ",
                          FormatRelative(*d.Exp, now), ")", kNoCheckHint));
  }
  return Ok();
}

// What is minted otherwise than it reads, or allows more than the user may think.
std::vector<std::string> warningsFor(const DelegationInput& in, const types::DelegationReceipt& d,
                                     const std::optional<types::DelegationReceipt>& parent,
                                     std::int64_t now) {
  std::vector<std::string> warnings;
  if (!parent && !in.policy) {
    warnings.push_back(
        text::Cat("this root has no --policy: it allows every tool, resource, data "
                  "class and cost under ",
                  text::Quote(d.Cmd), " (--policy limits it)"));
  }
  if (!in.ttl_text.empty() && !in.exp_given && d.Exp && *d.Exp < now + in.ttl) {
    warnings.push_back(text::Cat("--ttl ", in.ttl_text, " would outlive the parent: the receipt ",
                                 "expires with it, at ", FormatTime(*d.Exp), " (",
                                 FormatRelative(*d.Exp, now), ")"));
  }
  return warnings;
}

// What the verifier holds an invocation to against the chain it is issued under.
Status checkInvocation(const types::InvocationReceipt& v,
                       const std::vector<types::DelegationReceipt>& receipts, std::int64_t now) {
  const auto& root = receipts.front();
  const auto& leaf = receipts.back();
  if (!receipt::IssuedByAudience(v.Iss, leaf)) {
    return Fail(text::Cat("this key (", v.Iss, ") is not the last receipt's audience (", leaf.Aud,
                          "): the invocation must come from the leaf's delegate", kNoCheckHint));
  }
  if (!receipt::SameSubject(v.Sub, root)) {
    return Fail(text::Cat("--sub ", text::Quote(v.Sub), " differs from the chain's subject ",
                          text::Quote(root.Sub), kNoCheckHint));
  }
  if (!receipt::cmdIsSubpath(root.Cmd, v.Cmd)) {
    return Fail(text::Cat("--cmd ", text::Quote(v.Cmd), " is not the delegated command ",
                          text::Quote(root.Cmd), " or below it", kNoCheckHint));
  }
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    if (receipts[i].Exp && now > *receipts[i].Exp) {
      return Fail(text::Cat("receipt ", i + 1, " of the chain expired at ",
                            FormatTime(*receipts[i].Exp), " (",
                            FormatRelative(*receipts[i].Exp, now),
                            "): the chain needs a fresh receipt", kNoCheckHint));
    }
  }
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    if (auto st = policy::Evaluate(receipts[i].Policy, v.Args); !st) {
      return Fail(text::Cat("the arguments break the policy of receipt ", i + 1, ": ",
                            st.error().Text(), kNoCheckHint));
    }
  }
  return Ok();
}

}  // namespace

Result<MintedDelegation> MintDelegation(const DelegationInput& in, std::int64_t now) {
  if (!in.key) return Fail("a signing key is required");
  if (in.aud.empty()) return Fail("--aud must name the delegate's DID");
  if (in.check && !in.aud.starts_with("did:")) {
    return Fail(
        text::Cat("--aud ", text::Quote(in.aud), " is not a DID (did:key:... or did:web:...)"));
  }
  if (in.check) {
    if (auto st = checkAudience(in.aud); !st) return std::unexpected(st.error());
  }
  auto issuer = issuerFor(*in.key, in.iss, in.check);
  if (!issuer) return std::unexpected(issuer.error());
  std::optional<types::DelegationReceipt> parent;
  if (in.parent) {
    auto p = decodeDelegation(*in.parent, "--parent");
    if (!p) return std::unexpected(p.error());
    parent = std::move(*p);
  }
  if (!parent && !in.sub)
    return Fail("--sub is required for a root delegation (one without --parent)");
  if (!parent && !in.cmd)
    return Fail("--cmd is required for a root delegation (one without --parent)");

  types::DelegationReceipt d = draftDelegation(in, *issuer, parent, now);
  if (in.check) {
    if (auto st = checkDelegation(d, parent, now); !st) return std::unexpected(st.error());
  }
  return MintedDelegation{mint::SignJWS(*in.key, mint::EncodeDelegation(d)),
                          warningsFor(in, d, parent, now)};
}

Result<std::string> MintInvocation(const InvocationInput& in, std::int64_t now) {
  if (!in.key) return Fail("a signing key is required");
  if (in.chain.empty()) return Fail("--chain needs at least one delegation receipt");
  std::vector<types::DelegationReceipt> receipts;
  for (std::size_t i = 0; i < in.chain.size(); ++i) {
    auto d = decodeDelegation(in.chain[i], text::Cat("--chain receipt ", i + 1));
    if (!d) return std::unexpected(d.error());
    receipts.push_back(std::move(*d));
  }
  types::InvocationReceipt v = mint::NewInvocation(in.cmd ? *in.cmd : receipts.back().Cmd,
                                                   in.sub ? *in.sub : receipts.front().Sub, now);
  auto issuer = issuerFor(*in.key, in.iss, in.check);
  if (!issuer) return std::unexpected(issuer.error());
  v.Iss = *issuer;
  v.Args = in.args;
  v.ToolServer = in.tool_server;
  v.CorrelationID = in.correlation_id;
  v.DrChain = receipt::ChainReferences(in.chain);
  if (in.check) {
    if (auto st = checkInvocation(v, receipts, now); !st) return std::unexpected(st.error());
  }
  return mint::SignJWS(*in.key, mint::EncodeInvocation(v));
}

}  // namespace vek::cli
