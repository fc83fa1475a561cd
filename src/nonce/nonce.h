// Replay protection: a Checker records each invocation jti once and refuses it again
// inside the replay window. Two backends: the in-process Store and the shared RedisStore.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vek::nonce {

// The jti was already accepted inside the window.
inline const Error ErrReplayDetected =
    Error::Sentinel("nonce replay detected: this invocation JTI has already been consumed");
// The memory store is full and none of its entries has expired.
inline const Error ErrStoreExhausted =
    Error::Sentinel("nonce store at capacity with no expired entries to evict");

class Checker {
 public:
  virtual ~Checker() = default;
  // Ok: first use, now recorded. ErrReplayDetected (possibly wrapped): already used.
  // Any other error: the store could not decide; nothing was recorded.
  virtual Status Check(std::string_view jti) = 0;
};

}  // namespace vek::nonce
