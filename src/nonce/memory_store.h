// The in-process nonce store: a map from jti to the second it was accepted, bounded by a
// capacity, with expired entries swept only when the map is full. Long jtis are held by
// their digest, so each entry takes a fixed slot: about 80 bytes with its index.
//
// Entries live in fixed-size slots (short jtis inline, no allocation per check), found
// through an open-addressing table, and are threaded onto one list per recorded second.
// The lists, ordered by second, let a sweep take exactly the seconds that have expired
// without visiting any entry that stays, whatever order the clock delivered them in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "nonce/nonce.h"

namespace vek::nonce {

using NowFunc = std::function<std::chrono::system_clock::time_point()>;

class Store final : public Checker {
 public:
  Store(std::int64_t maxEntries, std::chrono::nanoseconds ttl);
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // One lock over the whole check, the clock reading and any sweep included, so two
  // concurrent checks of one new jti give exactly one acceptance.
  Status Check(std::string_view jti) override;

  // Replaces the clock (the system clock by default). Call before the store is shared.
  void SetNowFunc(NowFunc now) { nowFunc_ = std::move(now); }

  // Entries currently held, expired ones included until a sweep or a re-check drops them.
  std::size_t Len() const;

 private:
  static constexpr std::uint32_t kNil = 0xffffffffu;
  static constexpr std::size_t kInline = 40;
  static constexpr std::uint32_t kChunkBits = 12;  // 4096 entries per chunk

  struct Entry {
    std::int64_t second;
    std::uint32_t prev, next;  // the list of its second; `next` also links free entries
    std::uint32_t len;
    std::uint32_t hash;
    union {
      char inline_key[kInline];
      char* heap_key;
    };
    std::string_view key() const { return {len <= kInline ? inline_key : heap_key, len}; }
  };
  struct SecondList {
    std::uint32_t head = kNil, tail = kNil;
  };
  using Seconds = std::map<std::int64_t, SecondList>;

  Entry& at(std::uint32_t id) REQUIRES(mu_) {
    return chunks_[id >> kChunkBits][id & ((1u << kChunkBits) - 1)];
  }
  std::uint32_t find(std::string_view jti, std::uint32_t hash) REQUIRES(mu_);
  std::uint32_t newEntry(std::string_view jti, std::uint32_t hash, std::int64_t second)
      REQUIRES(mu_);
  void freeEntry(std::uint32_t id) REQUIRES(mu_);
  void tableInsert(std::uint32_t id, std::uint32_t hash) REQUIRES(mu_);
  void tableErase(std::uint32_t id, std::uint32_t hash) REQUIRES(mu_);
  void grow() REQUIRES(mu_);
  void link(std::uint32_t id, std::int64_t second) REQUIRES(mu_);
  void unlink(std::uint32_t id) REQUIRES(mu_);
  void sweep(std::int64_t now, std::int64_t ttlSecs) REQUIRES(mu_);
  bool full() const REQUIRES(mu_) { return static_cast<std::int64_t>(count_) >= maxEntries_; }

  mutable Mutex mu_;
  std::int64_t maxEntries_;
  std::chrono::nanoseconds ttl_;
  NowFunc nowFunc_;

  std::size_t count_ GUARDED_BY(mu_) = 0;
  // Open addressing with linear probing: (hash << 32) | (id + 1), 0 for a free slot.
  std::vector<std::uint64_t> table_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Entry[]>> chunks_ GUARDED_BY(mu_);
  std::uint32_t allocated_ GUARDED_BY(mu_) = 0;  // entries ever taken from the chunks
  std::uint32_t free_ GUARDED_BY(mu_) = kNil;
  Seconds seconds_ GUARDED_BY(mu_);
  // The list most recently appended to.
  Seconds::iterator current_ GUARDED_BY(mu_) = seconds_.end();
};

// A store with the given capacity and window on the system clock. Arguments are not
// checked: a capacity of 0 or less refuses every jti, a window under a second accepts all.
std::unique_ptr<Store> New(std::int64_t maxEntries, std::chrono::nanoseconds ttl);

}  // namespace vek::nonce
