// Delegation receipts already decoded, by the SHA-256 digest of their compact text. Decoding
// is a function of the text alone, so a text seen before decodes to the same claims: an
// agent calling many times under one delegation has its chain's payloads decoded once.
// Only successful decodings are added; the claims are shared, never changed.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "base/encoding.h"
#include "base/lru.h"
#include "types/types.h"

namespace vek::verify {

class DecodedReceiptCache {
 public:
  using Claims = std::shared_ptr<const types::DelegationReceipt>;

  // Holds at most `capacity` receipts (at least one).
  explicit DecodedReceiptCache(std::size_t capacity) : cache_(capacity == 0 ? 1 : capacity) {}

  // The claims decoded from the text with this digest, or null.
  Claims Get(const encoding::Sha256Digest& text);
  void Add(const encoding::Sha256Digest& text, Claims claims);

 private:
  std::mutex mu_;
  LRUCache<std::string, Claims> cache_;
};

// A few thousand chains' worth: enough for the chains in use at any moment, small enough
// that chains seen once do not weigh on memory.
inline constexpr std::size_t kDefaultDecodedReceiptEntries = 1024;

}  // namespace vek::verify
