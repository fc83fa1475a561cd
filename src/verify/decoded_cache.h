// Delegation receipts already seen, by their compact text: the text's SHA-256 digest (its
// chain hash) and the claims its payload decoded to. Both are functions of the text alone,
// so a byte-identical text seen before needs neither hashing nor decoding again: an agent
// calling many times under one delegation has its chain hashed and decoded once.
//
// A text is found by a fast non-cryptographic hash and then compared byte for byte, so a
// hit is always the very same text. Only successful decodings are added; the claims are
// shared, never changed. Bounded: fixed sets of four, each evicting its least recently used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "types/types.h"

namespace vek::verify {

class DecodedReceiptCache {
 public:
  struct Entry {
    std::string text;
    encoding::Sha256Digest digest;
    std::shared_ptr<const types::DelegationReceipt> claims;
  };
  using EntryPtr = std::shared_ptr<const Entry>;

  // Holds at most `capacity` receipts; 0 holds none.
  explicit DecodedReceiptCache(std::size_t capacity);

  // The entry for exactly this text, or null.
  EntryPtr Get(std::string_view text);
  void Add(EntryPtr entry);

  std::size_t Capacity() const { return sets_.size() * kWays; }

 private:
  static constexpr std::size_t kWays = 4;
  struct Set {
    std::mutex mu;
    std::array<std::uint64_t, kWays> hash{};
    std::array<std::uint32_t, kWays> stamp{};
    std::array<EntryPtr, kWays> entry;
    std::uint32_t tick = 0;
  };
  Set* setFor(std::uint64_t hash);
  std::vector<Set> sets_;
};

// The fast hash that finds a text (not a digest: anyone can make two texts collide).
std::uint64_t textHash(std::string_view text);

// Enough for the chains in use at any moment, small enough that chains seen once do not
// weigh on memory (each entry holds its text and its claims, a few kilobytes).
inline constexpr std::size_t kDefaultDecodedReceiptEntries = 1024;

}  // namespace vek::verify
