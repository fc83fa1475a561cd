// Delegation receipts already seen, by their compact text: the text's SHA-256 digest (its
// chain hash) and the claims its payload decoded to. Both are functions of the text alone,
// so a byte-identical text seen before needs neither hashing nor decoding again: an agent
// calling many times under one delegation has its chain hashed and decoded twice (a text
// is taken on its second call; most chains met once are never met again).
//
// A text is found by a fast non-cryptographic hash and then compared byte for byte, so a
// hit is always the very same text. Only receipts whose signature verified are added (the
// chain verifier adds them after its signature stage), so text that nobody signed never
// takes a place; the claims are shared, never changed.
//
// Bounded in entries and in bytes: fixed sets of four, each evicting its least recently
// used, and each set holding at most its share of the byte budget, texts and decoded claims
// together; an entry larger than that share is never held.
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
#include "base/mutex.h"
#include "types/types.h"

namespace vek::verify {

// Enough for the chains in use at any moment, small enough that chains seen once do not
// weigh on memory (each entry holds its text and its claims, a few kilobytes). The byte
// budget leaves each of the 256 sets 32 KiB: receipts of up to about ten kilobytes are held.
inline constexpr std::size_t kDefaultDecodedReceiptEntries = 1024;
inline constexpr std::size_t kDefaultDecodedReceiptBytes = std::size_t{8} << 20;

class DecodedReceiptCache {
 public:
  struct Entry {
    std::string text;
    encoding::Sha256Digest digest;
    std::shared_ptr<const types::DelegationReceipt> claims;
  };
  using EntryPtr = std::shared_ptr<const Entry>;

  // Holds at most `capacity` receipts and `max_bytes` of them (as EntryBytes charges);
  // a capacity below four holds none.
  explicit DecodedReceiptCache(std::size_t capacity,
                               std::size_t max_bytes = kDefaultDecodedReceiptBytes);

  // The entry for exactly this text, or null.
  EntryPtr Get(std::string_view text);
  // The same, and on a miss `missed_before` tells whether this text missed recently too:
  // a text met a second time is worth remembering, one met once (a chain used for a single
  // call) is not worth its copy and the entry it would push out.
  EntryPtr Get(std::string_view text, bool& missed_before);
  // Remembers what `text` decoded to, unless it is held already or too large to be held.
  void Add(std::string_view text, const encoding::Sha256Digest& digest,
           std::shared_ptr<const types::DelegationReceipt> claims);

  std::size_t Capacity() const { return sets_.size() * kWays; }
  // The most one entry may be charged: one set's share of the byte budget.
  std::size_t MaxEntryBytes() const { return set_budget_; }
  // What the entries held are charged in all (takes every set's lock).
  std::size_t Bytes();

 private:
  static constexpr std::size_t kWays = 4;
  // Recent misses remembered per set, by text hash (a hash shared by two texts only lets
  // one of them in earlier).
  static constexpr std::size_t kMisses = 8;
  struct Set {
    Mutex mu;
    std::array<std::uint64_t, kWays> hash GUARDED_BY(mu){};
    std::array<std::uint32_t, kWays> stamp GUARDED_BY(mu){};
    std::array<std::size_t, kWays> charge GUARDED_BY(mu){};
    std::array<EntryPtr, kWays> entry GUARDED_BY(mu);
    std::array<std::uint64_t, kMisses> missed GUARDED_BY(mu){};
    std::size_t bytes GUARDED_BY(mu) = 0;
    std::uint32_t tick GUARDED_BY(mu) = 0;
    std::uint8_t next_miss GUARDED_BY(mu) = 0;
  };
  EntryPtr find(std::string_view text, bool* missed_before);
  Set* setFor(std::uint64_t hash);
  std::vector<Set> sets_;
  std::size_t set_budget_ = 0;
};

// What an entry costs in memory: the text, the decoded claims with every string and list
// they own, and the bookkeeping around them.
std::size_t EntryBytes(std::string_view text, const types::DelegationReceipt& claims);

// The fast hash that finds a text (not a digest: anyone can make two texts collide).
std::uint64_t TextHash(std::string_view text);

}  // namespace vek::verify
