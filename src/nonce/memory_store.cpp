// The in-process nonce store.
#include "nonce/memory_store.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

namespace vek::nonce {

namespace {

// Four fifths full at most: a probe for a new jti then reads about thirteen slots, four
// cache lines, on average.
constexpr std::size_t kLoadNum = 4, kLoadDen = 5;
constexpr std::size_t kMinSlots = 1024;
// A full table is swept this many occupied slots at a time (a millisecond or so).
constexpr std::size_t kSweepStretch = 1 << 16;
constexpr std::uint32_t kNever = std::numeric_limits<std::uint32_t>::max();

// Beyond any memory: the table grows only as entries arrive, so this bounds the arithmetic.
constexpr std::int64_t kMaxEntries = std::int64_t{1} << 40;

std::size_t slotsFor(std::int64_t entries) {
  const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(entries, 1, kMaxEntries));
  return (n * kLoadDen + kLoadNum - 1) / kLoadNum;
}

std::uint32_t toUntil(std::int64_t second) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(second, 1, kNever));
}

__extension__ typedef unsigned __int128 U128;

std::chrono::seconds wholeSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d);
}

Retention memoryRetention(std::chrono::nanoseconds ttl, std::chrono::nanoseconds max_ttl) {
  const std::int64_t window = wholeSeconds(ttl).count();
  return {window, std::clamp(wholeSeconds(max_ttl).count(), window, std::max(window, kMaxCapSecs))};
}

}  // namespace

Store::Store(std::int64_t max_entries, std::chrono::nanoseconds ttl,
             std::chrono::nanoseconds max_ttl)
    : max_entries_(max_entries),
      retention_(memoryRetention(ttl, max_ttl)),
      max_slots_(slotsFor(max_entries)) {
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    std::random_device rd;
    for (auto& b : key_) b = static_cast<unsigned char>(rd());
  }
  // The smallest of the sizes that halve the full one down to kMinSlots, so the last growth
  // goes from half the full size to the full size, never from just below it.
  std::size_t start = max_slots_;
  while (start / 2 >= kMinSlots) start = (start + 1) / 2;
  MutexLock lock(mu_);
  slots_ = start;
  table_ = std::make_unique<Slot[]>(slots_);
}

std::unique_ptr<Store> New(std::int64_t max_entries, std::chrono::nanoseconds ttl,
                           std::chrono::nanoseconds max_ttl) {
  return std::make_unique<Store>(max_entries, ttl, max_ttl);
}

std::size_t Store::BytesAtCapacity(std::int64_t entries) {
  return slotsFor(entries) * sizeof(Slot);
}

// SipHash-2-4 with a 128-bit output: a keyed function built for hash tables fed by
// adversaries (some 300 ns for a short jti). Each thread keeps one context and keys it per
// call.
std::optional<Store::Digest> Store::digestOf(std::string_view jti) const {
  struct MacCtx {
    MacCtx() {
      EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_SIPHASH, nullptr);
      if (mac != nullptr) ctx = EVP_MAC_CTX_new(mac);
      EVP_MAC_free(mac);
    }
    ~MacCtx() { EVP_MAC_CTX_free(ctx); }
    EVP_MAC_CTX* ctx = nullptr;
  };
  thread_local MacCtx mac;
  std::size_t out_size = 16;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &out_size),
                               OSSL_PARAM_construct_end()};
  unsigned char out[16];
  std::size_t len = 0;
  if (mac.ctx == nullptr || EVP_MAC_init(mac.ctx, key_.data(), key_.size(), params) != 1 ||
      EVP_MAC_update(mac.ctx, reinterpret_cast<const unsigned char*>(jti.data()), jti.size()) !=
          1 ||
      EVP_MAC_final(mac.ctx, out, &len, sizeof(out)) != 1 || len != sizeof(out)) {
    return std::nullopt;
  }
  Digest d;
  std::memcpy(d.data(), out, sizeof(d));
  return d;
}

std::size_t Store::homeOf(const Digest& d) const {
  // The digest's bits are uniform: scale 64 of them onto the table.
  const std::uint64_t h = (std::uint64_t{d[1]} << 32) | d[0];
  return static_cast<std::size_t>((static_cast<U128>(h) * slots_) >> 64);
}

std::size_t Store::limit() const {
  return std::min(static_cast<std::size_t>(std::min(max_entries_, kMaxEntries)),
                  slots_ * kLoadNum / kLoadDen);
}

void Store::place(const Slot& s) {
  std::size_t i = homeOf(s.digest);
  while (table_[i].until != 0) i = next(i);
  table_[i] = s;
}

// Drops the entries that may be forgotten at `now` from a stretch of the table, in place,
// and returns the number of slots it visited. The stretch runs from the first free slot at
// or after the cursor to the first slot that was free past `min_slots` slots, so it holds
// whole probe runs: each entry kept is placed again from its home, and the slots between
// its home and where it stands have all been visited by then, so it lands there or
// earlier. `earliest` takes the least second of the entries kept.
std::size_t Store::sweep(std::int64_t now, std::size_t min_slots, std::uint32_t& earliest) {
  min_slots = std::min(min_slots, count_);  // never round the table twice
  std::size_t i = cursor_ < slots_ ? cursor_ : 0;
  std::size_t visited = 0;
  while (table_[i].until != 0) {
    i = next(i);
    ++visited;
  }
  for (std::size_t run = 0;;) {
    i = next(i);
    ++visited;
    const Slot s = table_[i];
    if (s.until == 0) {
      // Slots ahead of the sweep are as they were: this one ends a probe run.
      if (run >= min_slots) break;
      continue;
    }
    ++run;
    if (s.until <= now) {
      table_[i].until = 0;
      --count_;
      continue;
    }
    earliest = std::min(earliest, s.until);
    if (homeOf(s.digest) == i) continue;  // most entries: nothing to move
    table_[i].until = 0;
    place(s);
  }
  cursor_ = i;
  return visited;
}

// The whole table, from a free slot round to it: afterwards no entry may be forgotten
// before `earliest_until_`.
void Store::sweepAll(std::int64_t now) {
  std::uint32_t earliest = kNever;
  (void)sweep(now, count_, earliest);
  earliest_until_ = earliest;
}

void Store::grow(std::int64_t now) {
  std::unique_ptr<Slot[]> old = std::move(table_);
  const std::size_t old_slots = slots_;
  slots_ = std::min(max_slots_, old_slots * 2);
  table_ = std::make_unique<Slot[]>(slots_);
  count_ = 0;
  std::uint32_t earliest = kNever;
  for (std::size_t i = 0; i < old_slots; ++i) {
    const Slot& s = old[i];
    if (s.until == 0 || s.until <= now) continue;
    place(s);
    ++count_;
    earliest = std::min(earliest, s.until);
  }
  earliest_until_ = earliest;
  cursor_ = 0;
}

// Below the full size the table grows once a sweep has left it more than half full, so
// each sweep or growth is paid for by as many insertions as it visits slots. At the full
// size it sweeps stretches of kSweepStretch slots until one frees an entry, so no check
// waits for a sweep of the whole table unless nothing anywhere may be forgotten; after such
// a whole pass, nothing is swept again before the least second it saw.
void Store::makeRoom(std::int64_t now) {
  if (slots_ < max_slots_) {
    if (earliest_until_ <= now) sweepAll(now);
    if (count_ >= limit() || count_ * 2 > slots_) grow(now);
    return;
  }
  if (earliest_until_ > now) return;
  const std::size_t before = count_;
  std::uint32_t earliest = kNever;
  for (std::size_t visited = 0; visited < slots_;) {
    visited += sweep(now, kSweepStretch, earliest);
    if (count_ < before) return;
  }
  earliest_until_ = earliest;
}

Status Store::Check(const Use& use) {
  if (max_entries_ <= 0) return Fail(ErrStoreExhausted);
  if (retention_.window <= 0) return Ok();
  const auto digest = digestOf(use.jti);
  if (!digest) return Fail("nonce: the jti's keyed digest could not be computed");
  const Digest& d = *digest;
  const auto usable_until = retention_.UsableUntil(use);
  auto untilFor = [&] { return toUntil(std::max(use.now + retention_.window, *usable_until)); };

  MutexLock lock(mu_);
  std::size_t i = homeOf(d);
  std::size_t reusable = slots_;
  for (; table_[i].until != 0; i = next(i)) {
    Slot& s = table_[i];
    if (s.digest == d) {
      // A second in the future (the clock stepped back) is still inside its retention.
      if (use.now < s.until) return Fail(ErrReplayDetected);
      if (!usable_until) return Fail(usable_until.error());
      s.until = untilFor();
      earliest_until_ = std::min(earliest_until_, s.until);
      return Ok();
    }
    if (reusable == slots_ && s.until <= use.now) reusable = i;
  }
  if (!usable_until) return Fail(usable_until.error());
  const Slot s{d, untilFor()};
  if (reusable != slots_) {
    // An entry that may be forgotten, on this jti's own probe path: take its slot.
    table_[reusable] = s;
  } else {
    if (count_ >= limit()) {
      makeRoom(use.now);
      if (count_ >= limit()) return Fail(ErrStoreExhausted);
    }
    place(s);
    ++count_;
  }
  earliest_until_ = std::min(earliest_until_, s.until);
  return Ok();
}

std::size_t Store::Len() const {
  MutexLock lock(mu_);
  return count_;
}

}  // namespace vek::nonce
