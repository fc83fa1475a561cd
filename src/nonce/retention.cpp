// How long the replay record keeps a jti, and the capacity that keeps it from filling.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "nonce/nonce.h"

namespace vek::nonce {
namespace {

// iat and exp are whatever a signer wrote, so their arithmetic is done wide and clamped.
__extension__ typedef __int128 Wide;

std::int64_t clampToInt64(Wide v) {
  constexpr Wide kMax = std::numeric_limits<std::int64_t>::max();
  constexpr Wide kMin = std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::clamp(v, kMin, kMax));
}

}  // namespace

Result<std::int64_t> Retention::UsableUntil(const Use& use) const {
  const Wide ahead = Wide{use.issued_at} - use.now;
  if (ahead > kIssuedAtSkewSecs) {
    return FailWrap(
        text::Cat("iat ", use.issued_at, " is ", clampToInt64(ahead),
                  " seconds ahead of this server's clock, at most ", kIssuedAtSkewSecs, " allowed"),
        ErrInvocationFromFuture);
  }
  // Whoever accepted this jti before did so at or after its iat (less the skew, which the
  // extra retention below covers), so a record that keeps each jti until iat + cap has
  // forgotten none that is younger than cap.
  if (-ahead >= cap) {
    return FailWrap(
        text::Cat("iat ", use.issued_at, " is ", clampToInt64(-ahead),
                  " seconds old, an invocation is accepted for ", cap, " seconds after its iat"),
        ErrInvocationTooOld);
  }
  Wide until = Wide{use.issued_at} + cap;
  // The chain no longer verifies after its earliest expiry.
  if (use.expires) until = std::min(until, Wide{*use.expires} + 1);
  return clampToInt64(until);
}

std::optional<std::int64_t> UnfillableCapacity(double global_rate, std::int64_t global_burst,
                                               std::int64_t longest_secs, std::int64_t limit) {
  if (!std::isfinite(global_rate) || global_rate <= 0) return std::nullopt;
  const double need =
      std::ceil(global_rate * static_cast<double>(std::max<std::int64_t>(longest_secs, 0))) +
      static_cast<double>(std::max<std::int64_t>(global_burst, 0));
  if (!(need <= static_cast<double>(limit))) return std::nullopt;
  return static_cast<std::int64_t>(need);
}

}  // namespace vek::nonce
