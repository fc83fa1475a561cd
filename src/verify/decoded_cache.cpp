// The decoded-receipt cache: set-associative, one short-held lock per set.
#include "verify/decoded_cache.h"

#include <cstring>
#include <optional>

namespace vek::verify {

std::uint64_t TextHash(std::string_view text) {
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

namespace {

// Heap bytes a string owns beyond its own record (short strings live inside it).
std::size_t heapBytes(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}
std::size_t heapBytes(const std::vector<std::string>& v) {
  std::size_t n = v.capacity() * sizeof(std::string);
  for (const auto& s : v) n += heapBytes(s);
  return n;
}
template <class T>
std::size_t heapBytes(const std::optional<T>& o) {
  return o ? heapBytes(*o) : 0;
}

// Allocator and control-block overhead of the entry's four allocations (the entry, the
// claims, the text and the payload the claims view).
constexpr std::size_t kEntryOverhead = 160;

}  // namespace

std::size_t EntryBytes(std::string_view text, const types::DelegationClaims& c) {
  std::size_t n = sizeof(DecodedReceiptCache::Entry) + sizeof(types::DelegationClaims) +
                  kEntryOverhead + text.size();
  n += heapBytes(c.Payload) + c.Decoded.HeapBytes();
  n += heapBytes(c.Policy.AllowedTools) + heapBytes(c.Policy.AllowedResources) +
       heapBytes(c.Policy.AllowedDataClasses);
  if (c.VekConsent) {
    const auto& k = *c.VekConsent;
    for (const std::string* s : {&k.Method, &k.Timestamp, &k.SessionID, &k.PolicyHash, &k.Locale}) {
      n += heapBytes(*s);
    }
  }
  if (c.VekRegulatory)
    n += heapBytes(c.VekRegulatory->Frameworks) + heapBytes(c.VekRegulatory->RiskLevel);
  return n;
}

DecodedReceiptCache::DecodedReceiptCache(std::size_t capacity, std::size_t max_bytes)
    : main_(capacity, max_bytes), unverified_(capacity / 16, max_bytes / 32) {}

DecodedReceiptCache::EntryPtr DecodedReceiptCache::Get(std::string_view text) {
  return find(text, nullptr);
}

DecodedReceiptCache::EntryPtr DecodedReceiptCache::Get(std::string_view text, bool& worth_keeping) {
  return find(text, &worth_keeping);
}

DecodedReceiptCache::EntryPtr DecodedReceiptCache::findIn(Set& s, std::uint64_t hash,
                                                          std::string_view text) {
  for (std::size_t w = 0; w < kWays; ++w) {
    if (s.entry[w] && s.hash[w] == hash && s.entry[w]->text == text) {
      s.stamp[w] = ++s.tick;
      return s.entry[w];
    }
  }
  return nullptr;
}

DecodedReceiptCache::EntryPtr DecodedReceiptCache::find(std::string_view text,
                                                        bool* worth_keeping) {
  if (worth_keeping != nullptr) *worth_keeping = false;
  const std::uint64_t h = TextHash(text);
  Set* s = main_.setFor(h);
  if (s == nullptr) return nullptr;
  bool missed_before = false;
  {
    MutexLock lock(s->mu);
    if (EntryPtr e = findIn(*s, h, text)) return e;
    if (worth_keeping != nullptr) {
      // Misses are remembered in the main area's set, where the text would go.
      for (std::uint64_t m : s->missed) {
        if (m == h) missed_before = true;
      }
      if (!missed_before) {
        s->missed[s->next_miss] = h;
        s->next_miss = static_cast<std::uint8_t>((s->next_miss + 1) % kMisses);
      }
    }
  }
  if (Set* u = unverified_.setFor(h)) {
    MutexLock lock(u->mu);
    if (EntryPtr e = findIn(*u, h, text)) {
      if (worth_keeping != nullptr) *worth_keeping = true;
      return e;
    }
  }
  if (worth_keeping != nullptr) *worth_keeping = missed_before;
  return nullptr;
}

void DecodedReceiptCache::Add(std::string_view text, const encoding::Sha256Digest& digest,
                              std::shared_ptr<const types::DelegationClaims> claims) {
  addTo(main_, text, digest, std::move(claims));
}

void DecodedReceiptCache::AddUnverified(std::string_view text, const encoding::Sha256Digest& digest,
                                        std::shared_ptr<const types::DelegationClaims> claims) {
  addTo(unverified_, text, digest, std::move(claims));
}

void DecodedReceiptCache::addTo(Area& area, std::string_view text,
                                const encoding::Sha256Digest& digest,
                                std::shared_ptr<const types::DelegationClaims> claims) {
  const std::uint64_t h = TextHash(text);
  Set* s = area.setFor(h);
  if (s == nullptr || claims == nullptr) return;
  const std::size_t charge = EntryBytes(text, *claims);
  if (charge > area.set_budget) return;
  std::array<EntryPtr, kWays> dropped;  // released after the lock
  MutexLock lock(s->mu);
  for (std::size_t w = 0; w < kWays; ++w) {
    if (s->entry[w] && s->hash[w] == h && s->entry[w]->text == text) {  // held already
      s->stamp[w] = ++s->tick;
      return;
    }
  }
  // The least recently used entries make room until there is a free way and the bytes fit.
  for (std::size_t n = 0;; ++n) {
    std::size_t free_way = kWays, oldest_way = kWays;
    std::uint32_t oldest = 0;
    for (std::size_t w = 0; w < kWays; ++w) {
      if (!s->entry[w]) {
        free_way = w;
        continue;
      }
      // Ages modulo 2^32, so a wrapped tick still finds the least recently used.
      std::uint32_t age = s->tick - s->stamp[w];
      if (oldest_way == kWays || age >= oldest) {
        oldest = age;
        oldest_way = w;
      }
    }
    if (free_way != kWays && s->bytes + charge <= area.set_budget) {
      s->entry[free_way] =
          std::make_shared<const Entry>(Entry{std::string(text), digest, std::move(claims)});
      s->hash[free_way] = h;
      s->charge[free_way] = charge;
      s->stamp[free_way] = ++s->tick;
      s->bytes += charge;
      return;
    }
    dropped[n] = std::move(s->entry[oldest_way]);
    s->bytes -= s->charge[oldest_way];
    s->charge[oldest_way] = 0;
  }
}

std::size_t DecodedReceiptCache::Bytes() {
  std::size_t n = 0;
  for (Area* area : {&main_, &unverified_}) {
    for (Set& s : area->sets) {
      MutexLock lock(s.mu);
      n += s.bytes;
    }
  }
  return n;
}

}  // namespace vek::verify
