// The decoded-receipt cache: set-associative, one short-held lock per set.
#include "verify/decoded_cache.h"

#include <cstring>

namespace vek::verify {

std::uint64_t textHash(std::string_view text) {
  // Four independent multiply-rotate lanes over 32-byte blocks, then the tail: a few
  // hundred cycles for a receipt, against microseconds for SHA-256.
  constexpr std::uint64_t k1 = 0x9E3779B185EBCA87ull, k2 = 0xC2B2AE3D27D4EB4Full,
                          k3 = 0x165667B19E3779F9ull;
  auto rotl = [](std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
  auto load = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t a = k1 + k2, b = k2, c = 0, d = 0 - k1;
  while (n >= 32) {
    a = rotl(a + load(p) * k2, 31) * k1;
    b = rotl(b + load(p + 8) * k2, 31) * k1;
    c = rotl(c + load(p + 16) * k2, 31) * k1;
    d = rotl(d + load(p + 24) * k2, 31) * k1;
    p += 32;
    n -= 32;
  }
  std::uint64_t h = rotl(a, 1) + rotl(b, 7) + rotl(c, 12) + rotl(d, 18) + text.size();
  while (n >= 8) {
    h = rotl(h ^ (rotl(load(p) * k2, 31) * k1), 27) * k1 + k3;
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    h = rotl(h ^ (static_cast<unsigned char>(*p) * k3), 11) * k1;
    ++p;
    --n;
  }
  h ^= h >> 33;
  h *= k2;
  h ^= h >> 29;
  h *= k3;
  h ^= h >> 32;
  return h;
}

DecodedReceiptCache::DecodedReceiptCache(std::size_t capacity) : sets_(capacity / kWays) {}

DecodedReceiptCache::Set* DecodedReceiptCache::setFor(std::uint64_t hash) {
  if (sets_.empty()) return nullptr;
  return &sets_[hash % sets_.size()];
}

DecodedReceiptCache::EntryPtr DecodedReceiptCache::Get(std::string_view text) {
  const std::uint64_t h = textHash(text);
  Set* s = setFor(h);
  if (s == nullptr) return nullptr;
  std::lock_guard lock(s->mu);
  for (std::size_t w = 0; w < kWays; ++w) {
    if (s->entry[w] && s->hash[w] == h && s->entry[w]->text == text) {
      s->stamp[w] = ++s->tick;
      return s->entry[w];
    }
  }
  return nullptr;
}

void DecodedReceiptCache::Add(EntryPtr entry) {
  const std::uint64_t h = textHash(entry->text);
  Set* s = setFor(h);
  if (s == nullptr) return;
  EntryPtr dropped;  // released after the lock
  std::lock_guard lock(s->mu);
  std::size_t victim = 0;
  std::uint32_t oldest = 0;
  for (std::size_t w = 0; w < kWays; ++w) {
    if (!s->entry[w]) {
      victim = w;
      break;
    }
    if (s->hash[w] == h && s->entry[w]->text == entry->text) return;  // added meanwhile
    std::uint32_t age = s->tick - s->stamp[w];
    if (age >= oldest) {
      oldest = age;
      victim = w;
    }
  }
  dropped = std::move(s->entry[victim]);
  s->entry[victim] = std::move(entry);
  s->hash[victim] = h;
  s->stamp[victim] = ++s->tick;
}

}  // namespace vek::verify
