// Delegation receipts already seen, by their compact text: the text's SHA-256 digest (its
// chain hash) and the claims its payload decoded to. Both are functions of the text alone,
// so a byte-identical text seen before needs neither hashing nor decoding again: an agent
// calling many times under one delegation has its chain hashed and decoded twice (a text
// is taken on its second call; most chains met once are never met again).
//
// A text is found by a fast non-cryptographic hash and then compared byte for byte, so a
// hit is always the very same text. The claims are shared, never changed.
//
// Two areas. Receipts whose signature verified (the chain verifier adds them after its
// signature stage) take the main one, which text that nobody signed never enters. Receipts
// of a chain that fell apart before any signature was checked (a broken hash link sent
// again and again) take a small area of their own, a sixteenth of the entries and a
// thirty-second of the bytes: unsigned text can fill that area, never push out a receipt
// that verified.
//
// Bounded in entries and in bytes: fixed sets of four, each evicting its least recently
// used, and each set holding at most its share of its area's byte budget, texts and
// decoded claims together; an entry larger than that share is never held.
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
    std::shared_ptr<const types::DelegationClaims> claims;
  };
  using EntryPtr = std::shared_ptr<const Entry>;

  // Holds at most `capacity` receipts and `max_bytes` of them (as EntryBytes charges);
  // a capacity below four holds none.
  explicit DecodedReceiptCache(std::size_t capacity,
                               std::size_t max_bytes = kDefaultDecodedReceiptBytes);

  // The entry for exactly this text, in either area, or null.
  EntryPtr Get(std::string_view text);
  // The same, and `worth_keeping` tells whether the text deserves a place in the main area
  // once its signature verifies: on a miss, when it missed recently too (a text met a
  // second time is worth remembering, one met once, a chain used for a single call, is not
  // worth its copy and the entry it would push out); on a hit, when it was found among the
  // unverified.
  EntryPtr Get(std::string_view text, bool& worth_keeping);
  // Remembers in the main area what `text` decoded to, unless it is held there already or
  // too large to be held. For receipts whose signature verified.
  void Add(std::string_view text, const encoding::Sha256Digest& digest,
           std::shared_ptr<const types::DelegationClaims> claims);
  // The same in the area of receipts whose signature was never checked.
  void AddUnverified(std::string_view text, const encoding::Sha256Digest& digest,
                     std::shared_ptr<const types::DelegationClaims> claims);

  std::size_t Capacity() const { return main_.sets.size() * kWays; }
  // The most one entry may be charged: one set's share of the main area's byte budget.
  std::size_t MaxEntryBytes() const { return main_.set_budget; }
  // What the entries held in both areas are charged in all (takes every set's lock).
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
  struct Area {
    Area(std::size_t entries, std::size_t max_bytes)
        : sets(entries / kWays), set_budget(sets.empty() ? 0 : max_bytes / sets.size()) {}
    Set* setFor(std::uint64_t hash) { return sets.empty() ? nullptr : &sets[hash % sets.size()]; }
    std::vector<Set> sets;
    std::size_t set_budget;
  };
  EntryPtr find(std::string_view text, bool* worth_keeping);
  static EntryPtr findIn(Set& s, std::uint64_t hash, std::string_view text) REQUIRES(s.mu);
  static void addTo(Area& area, std::string_view text, const encoding::Sha256Digest& digest,
                    std::shared_ptr<const types::DelegationClaims> claims);
  Area main_;
  Area unverified_;
};

// What an entry costs in memory: the text, the decoded claims with the payload their
// strings view and every string and list they own, and the bookkeeping around them.
std::size_t EntryBytes(std::string_view text, const types::DelegationClaims& claims);

// The fast hash that finds a text (not a digest: anyone can make two texts collide).
std::uint64_t TextHash(std::string_view text);

}  // namespace vek::verify
