// The rules that make receipts one delegation chain, each stated once: the verifier
// enforces them, vekctl refuses to mint what breaks them, and vekctl inspect shows which
// hold. A rule gives a plain answer; what a broken rule is called, and what to do about
// it, is the caller's to say (a verdict, a minting error, a report line).
//
// Authority flows from the root down: each receipt names its parent by hash, is issued by
// the principal its parent delegated to, stays within the root's command and subject, and
// lives within its parent's time bounds; the invocation hangs off the leaf the same way.
//
// The rules read a delegation's claims in either form: types::DelegationReceipt (minting,
// inspect) or types::DelegationClaims (the verifier).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/types.h"

namespace vek::receipt {

// The root starts the chain, so it names no parent; any prev_dr_hash, even an empty one,
// would claim an ancestor that the bundle does not carry.
template <class Delegation>
inline bool NamesNoParent(const Delegation& root) {
  return !root.PrevDRHash;
}

// A child names its parent by the parent's chain hash, so a parent changed after the child
// was issued, or receipts out of order, break the link. `parent_hash` is the chain hash of
// the parent's text as received; the comparison is byte for byte.
enum class HashLink { Holds, Missing, Mismatch };
template <class Delegation>
inline HashLink CheckHashLink(const Delegation& child, std::string_view parent_hash) {
  if (!child.PrevDRHash) return HashLink::Missing;
  return *child.PrevDRHash == parent_hash ? HashLink::Holds : HashLink::Mismatch;
}

// Only the principal a receipt delegated to may pass the authority on: the next receipt,
// or the invocation under the leaf, is issued by the receipt's audience.
template <class Delegation>
inline bool IssuedByAudience(std::string_view issuer, const Delegation& parent) {
  return issuer == parent.Aud;
}

// Every receipt and the invocation speak for the root's subject, the resource owner.
template <class Delegation>
inline bool SameSubject(std::string_view sub, const Delegation& root) {
  return sub == root.Sub;
}

// A command is within the root's command when it equals it or continues it after a "/":
// whole path segments, so /a/b and /a/b/c are within /a/b and /a/bc is not.
inline bool cmdIsSubpath(std::string_view root_cmd, std::string_view cmd) {
  if (cmd == root_cmd) return true;
  return cmd.size() > root_cmd.size() && cmd.starts_with(root_cmd) && cmd[root_cmd.size()] == '/';
}

// A delegation cannot become active before its parent...
template <class Delegation>
inline bool StartsWithinParent(const Delegation& child, const Delegation& parent) {
  return child.Nbf >= parent.Nbf;
}
// ...nor outlive it. Without an expiry on either side there is nothing to compare here: a
// parent's expiry still ends its children's validity through the parent's own window.
template <class Delegation>
inline bool EndsWithinParent(const Delegation& child, const Delegation& parent) {
  return !(child.Exp && parent.Exp && *child.Exp > *parent.Exp);
}

// A receipt's validity window at `now` (whole seconds): active from nbf through exp, both
// seconds included, with no allowance for clock skew.
template <class Delegation>
inline bool NotYetValid(const Delegation& r, std::int64_t now) {
  return now < r.Nbf;
}
template <class Delegation>
inline bool ExpiredAt(const Delegation& r, std::int64_t now) {
  return r.Exp && now > *r.Exp;
}

// What an invocation's dr_chain must hold for these receipts: their chain hashes, root
// first, one per receipt.
std::vector<std::string> ChainReferences(std::span<const std::string> receipts);

}  // namespace vek::receipt
