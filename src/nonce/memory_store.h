// The in-process nonce store: remembers each accepted jti until the second its retention
// gives (nonce.h), bounded by a capacity, with expired entries swept when room is needed.
//
// An entry is 16 bytes: 96 bits of a keyed digest (SipHash) of the jti and the 32-bit second it may
// be forgotten at, in an open-addressing table with linear probing that is never more than four
// fifths full, so a full store takes 20 bytes per entry of its capacity whatever its jtis are
// (BytesAtCapacity). The digest's key is drawn at random for each process, so nobody can craft jtis
// that collide or pile up on one slot; two jtis share an entry with probability 2^-96 per pair. The
// table grows as entries arrive, to the size the capacity needs and no further.
//
// Thread-safe: one lock over each whole check, so two concurrent checks of one new jti give
// exactly one acceptance. The digest is taken before the lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/mutex.h"
#include "nonce/nonce.h"

namespace vek::nonce {

class Store final : public Checker {
 public:
  // `ttl` is the window and `max_ttl` the cap (below the window, or zero: the window), both
  // truncated to whole seconds.
  Store(std::int64_t max_entries, std::chrono::nanoseconds ttl,
        std::chrono::nanoseconds max_ttl = std::chrono::nanoseconds::zero());
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A capacity of 0 or less refuses every jti (ErrStoreExhausted); a window under a second
  // keeps no record and accepts every jti. Otherwise a jti still remembered is a replay,
  // even when its iat would now be refused; a new one is judged by its retention and, when
  // accepted, recorded. Seconds are valid until 2106.
  Status Check(const Use& use) override;

  // Entries held, expired ones included until a sweep or a re-use drops them.
  std::size_t Len() const;
  const Retention& GetRetention() const { return retention_; }

  // The table's bytes when it holds `entries` entries at its fullest.
  static std::size_t BytesAtCapacity(std::int64_t entries);

 private:
  using Digest = std::array<std::uint32_t, 3>;
  struct Slot {
    Digest digest;
    std::uint32_t until;  // the second from which it may be forgotten; 0: a free slot
  };

  std::optional<Digest> digestOf(std::string_view jti) const;
  std::size_t homeOf(const Digest& d) const REQUIRES(mu_);
  std::size_t next(std::size_t i) const REQUIRES(mu_) { return i + 1 == slots_ ? 0 : i + 1; }
  std::size_t limit() const REQUIRES(mu_);
  void place(const Slot& s) REQUIRES(mu_);
  void makeRoom(std::int64_t now) REQUIRES(mu_);
  std::size_t sweep(std::int64_t now, std::size_t min_slots, std::uint32_t& earliest) REQUIRES(mu_);
  void sweepAll(std::int64_t now) REQUIRES(mu_);
  void grow(std::int64_t now) REQUIRES(mu_);

  const std::int64_t max_entries_;
  const Retention retention_;
  const std::size_t max_slots_;
  std::array<unsigned char, 16> key_{};  // SipHash's

  mutable Mutex mu_;
  std::unique_ptr<Slot[]> table_ GUARDED_BY(mu_);
  std::size_t slots_ GUARDED_BY(mu_) = 0;
  std::size_t count_ GUARDED_BY(mu_) = 0;
  std::size_t cursor_ GUARDED_BY(mu_) = 0;  // where the next sweep of a full table starts
  // No entry may be forgotten before this second, so a sweep before it would free nothing.
  std::uint32_t earliest_until_ GUARDED_BY(mu_) = 0xffffffffu;
};

// A store with the given capacity, window and cap.
std::unique_ptr<Store> New(std::int64_t max_entries, std::chrono::nanoseconds ttl,
                           std::chrono::nanoseconds max_ttl = std::chrono::nanoseconds::zero());

}  // namespace vek::nonce
