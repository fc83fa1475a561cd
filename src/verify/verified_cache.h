// Receipts whose signature has verified, remembered by the SHA-256 digest of the compact
// text (the chain hash's digest, which covers the signature too) together with the key the
// issuer resolved to. A later receipt with the same digest and the same resolved key has
// the same signature over the same signing input under the same key, so the outcome of the
// curve arithmetic is known. Only successes are ever added.
//
// Bounded and compact: 64 bytes of key material per entry in fixed sets of eight, each set
// evicting its least recently used entry; memory is reserved at once but pages are only
// touched as entries arrive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/encoding.h"
#include "base/mutex.h"
#include "verify/ed25519.h"

namespace vek::verify {

class VerifiedCache {
 public:
  // Holds at most `capacity` entries; 0 holds none.
  explicit VerifiedCache(std::size_t capacity);
  ~VerifiedCache();
  VerifiedCache(const VerifiedCache&) = delete;
  VerifiedCache& operator=(const VerifiedCache&) = delete;

  // True when this pair was added and is still held; a hit becomes the most recently used.
  bool Contains(const encoding::Sha256Digest& text, const Ed25519PublicKey& key);
  void Add(const encoding::Sha256Digest& text, const Ed25519PublicKey& key);
  // True when this text verified under some key and is still held: its header is known to
  // decode and to name EdDSA.
  bool Knows(const encoding::Sha256Digest& text);

  // Starts bringing in the set that `text` maps to, for a look-up soon after: the table is
  // megabytes, and the set of a receipt met for the first time is rarely in a CPU cache.
  void Prefetch(const encoding::Sha256Digest& text) const;

  std::size_t Capacity() const { return sets_ * ways_; }
  std::size_t Len() const;

 private:
  static constexpr std::size_t kWays = 8;
  static constexpr std::size_t kStripes = 64;
  struct Set;
  Set& setFor(const encoding::Sha256Digest& text, std::size_t& stripe) const;

  std::size_t ways_ = 0;
  std::size_t sets_ = 0;
  Set* table_ = nullptr;  // calloc'ed: zero pages until touched
  struct alignas(64) Stripe {
    Mutex mu;
  };
  std::unique_ptr<Stripe[]> stripes_;
};

inline constexpr std::size_t kDefaultVerifiedCacheEntries = 100000;

}  // namespace vek::verify
