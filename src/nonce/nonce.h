// Replay protection: a Checker records each invocation jti once and refuses it again while
// its chain could still verify. Two backends: the in-process Store and the shared RedisStore.
//
// How long a jti is kept. A record that forgot a jti while its chain still verifies would
// accept it again, and a record cannot keep everything for ever. So each jti is kept for
// the window W at least, and beyond that until the second from which no request can use it
// any more: its chain's earliest expiry, or its iat plus the cap C, whichever comes first.
// An invocation issued C seconds ago or more is refused, and so is one issued more than
// kIssuedAtSkewSecs ahead of the clock. Then a jti the record no longer holds can never be
// accepted a second time, and no jti is kept longer than C plus the skew: the record holds
// at most what the service accepts in that time.
//
// All seconds are whole seconds since the Unix epoch, read once per request (the second its
// chain was judged at), so the chain's expiry, the age of the invocation and the record's
// memory are judged on one clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace vek::nonce {

// The jti was already accepted and is still remembered.
inline const Error ErrReplayDetected =
    Error::Sentinel("nonce replay detected: this invocation JTI has already been consumed");
// The memory store is full and none of its entries has expired.
inline const Error ErrStoreExhausted =
    Error::Sentinel("nonce store at capacity with no expired entries to evict");
// The invocation was issued too long ago for the record to vouch that it is new.
inline const Error ErrInvocationTooOld =
    Error::Sentinel("invocation too old: the replay record cannot tell whether it was used before");
// The invocation's iat lies further ahead of this server's clock than the allowed skew.
inline const Error ErrInvocationFromFuture =
    Error::Sentinel("invocation issued in the future: its iat is ahead of this server's clock");

// How far an iat may lie ahead of the server's clock (the invoker's clock running fast).
inline constexpr std::int64_t kIssuedAtSkewSecs = 60;

// The largest cap a store takes (68 years); a larger one is lowered to it.
inline constexpr std::int64_t kMaxCapSecs = std::int64_t{1} << 31;

// One use of an invocation whose chain verified.
struct Use {
  std::string_view jti;
  std::int64_t now = 0;        // the second its chain was judged valid at
  std::int64_t issued_at = 0;  // its iat; 0 when it has none (then it is refused as too old)
  // The earliest exp among its chain's delegations: the last second the chain verifies.
  // None: the chain never expires.
  std::optional<std::int64_t> expires{};
};

// The window and the cap, in whole seconds.
struct Retention {
  std::int64_t window = 0;  // W: every jti is kept at least this long; > 0
  std::int64_t cap = 0;     // C: the age from which an invocation is refused; >= window

  // The first second at which `use` can no longer be accepted, so from which its jti may
  // be forgotten; or its refusal, ErrInvocationTooOld or ErrInvocationFromFuture (wrapped
  // with the figures).
  Result<std::int64_t> UsableUntil(const Use& use) const;
  // How long a jti is kept at most: the cap plus the skew.
  std::int64_t Longest() const { return cap + kIssuedAtSkewSecs; }
};

// The record's capacity that clients cannot fill: what the global rate limit lets through
// in the longest retention, ceil(rate x longest) + burst. Nullopt when the rate is not a
// finite positive number or the figure exceeds `limit`.
std::optional<std::int64_t> UnfillableCapacity(double global_rate, std::int64_t global_burst,
                                               std::int64_t longest_secs, std::int64_t limit);

class Checker {
 public:
  virtual ~Checker() = default;
  // Ok: first use, now recorded. ErrReplayDetected (possibly wrapped): already used.
  // ErrInvocationTooOld, ErrInvocationFromFuture: refused by its iat, not recorded.
  // Any other error: the store could not decide; nothing was recorded.
  virtual Status Check(const Use& use) = 0;
};

}  // namespace vek::nonce
