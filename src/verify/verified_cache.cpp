// The verified-receipt cache: set-associative, least recently used within each set.
#include "verify/verified_cache.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vek::verify {

struct VerifiedCache::Set {
  std::uint8_t entry[kWays][64];  // the text's digest, then the key
  std::uint32_t stamp[kWays];     // the set's tick at the entry's last use
  std::uint32_t tick;
  std::uint8_t used;  // one bit per way
};

namespace {

void pack(std::uint8_t out[64], const encoding::Sha256Digest& text, const Ed25519PublicKey& key) {
  std::memcpy(out, text.data(), 32);
  std::memcpy(out + 32, key.data(), 32);
}

}  // namespace

VerifiedCache::VerifiedCache(std::size_t capacity) {
  if (capacity == 0) return;
  ways_ = capacity < kWays ? capacity : kWays;
  sets_ = capacity / ways_;
  // Zeroed memory is an empty table; calloc leaves large tables as untouched zero pages, so
  // the resident size grows with the entries, not with the capacity.
  table_ = static_cast<Set*>(std::calloc(sets_, sizeof(Set)));
  if (table_ == nullptr) throw std::bad_alloc();
  stripes_ = std::make_unique<Stripe[]>(kStripes);
}

VerifiedCache::~VerifiedCache() { std::free(table_); }

VerifiedCache::Set& VerifiedCache::setFor(const encoding::Sha256Digest& text,
                                          std::size_t& stripe) const {
  // The digest is uniformly distributed already: 64 of its bits pick the set.
  std::uint64_t h;
  std::memcpy(&h, text.data(), sizeof h);
  std::size_t i = static_cast<std::size_t>(h % sets_);
  stripe = i % kStripes;
  return table_[i];
}

void VerifiedCache::Prefetch(const encoding::Sha256Digest& text) const {
  if (sets_ == 0) return;
  std::size_t stripe;
  const char* set = reinterpret_cast<const char*>(&setFor(text, stripe));
  for (std::size_t at = 0; at < sizeof(Set) + 63; at += 64) __builtin_prefetch(set + at);
}

bool VerifiedCache::Contains(const encoding::Sha256Digest& text, const Ed25519PublicKey& key) {
  if (sets_ == 0) return false;
  std::uint8_t want[64];
  pack(want, text, key);
  std::size_t stripe;
  Set& s = setFor(text, stripe);
  MutexLock lock(stripes_[stripe].mu);
  for (std::size_t w = 0; w < ways_; ++w) {
    if ((s.used & (1u << w)) && std::memcmp(s.entry[w], want, 64) == 0) {
      s.stamp[w] = ++s.tick;
      return true;
    }
  }
  return false;
}

bool VerifiedCache::Knows(const encoding::Sha256Digest& text) {
  if (sets_ == 0) return false;
  std::size_t stripe;
  Set& s = setFor(text, stripe);
  MutexLock lock(stripes_[stripe].mu);
  for (std::size_t w = 0; w < ways_; ++w) {
    if ((s.used & (1u << w)) && std::memcmp(s.entry[w], text.data(), 32) == 0) return true;
  }
  return false;
}

void VerifiedCache::Add(const encoding::Sha256Digest& text, const Ed25519PublicKey& key) {
  if (sets_ == 0) return;
  std::uint8_t want[64];
  pack(want, text, key);
  std::size_t stripe;
  Set& s = setFor(text, stripe);
  MutexLock lock(stripes_[stripe].mu);
  std::size_t victim = 0;
  std::uint32_t oldest = 0;
  bool have_free = false;
  for (std::size_t w = 0; w < ways_; ++w) {
    if (!(s.used & (1u << w))) {
      if (!have_free) victim = w;
      have_free = true;
      continue;
    }
    if (std::memcmp(s.entry[w], want, 64) == 0) {  // added concurrently by another request
      s.stamp[w] = ++s.tick;
      return;
    }
    // Ages modulo 2^32, so a wrapped tick still finds the least recently used.
    std::uint32_t age = s.tick - s.stamp[w];
    if (!have_free && age >= oldest) {
      oldest = age;
      victim = w;
    }
  }
  std::memcpy(s.entry[victim], want, 64);
  s.used = static_cast<std::uint8_t>(s.used | (1u << victim));
  s.stamp[victim] = ++s.tick;
}

std::size_t VerifiedCache::Len() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < sets_; ++i) {
    MutexLock lock(stripes_[i % kStripes].mu);
    n += static_cast<std::size_t>(std::popcount(table_[i].used));
  }
  return n;
}

}  // namespace vek::verify
