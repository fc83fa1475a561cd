// The in-process nonce store.
#include "nonce/memory_store.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>

#include "base/encoding.h"

namespace vek::nonce {

namespace {

// The table is pre-sized for the capacity, but a very large configured capacity should not
// reserve memory before the first request: beyond this it grows as entries arrive.
constexpr std::int64_t kMaxPresize = std::int64_t{1} << 15;
constexpr std::size_t kMinSlots = 16;

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::uint32_t hashOf(std::string_view jti) {
  std::uint64_t h = std::hash<std::string_view>{}(jti);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::uint32_t slotHash(std::uint64_t slot) { return static_cast<std::uint32_t>(slot >> 32); }
std::uint32_t slotId(std::uint64_t slot) { return static_cast<std::uint32_t>(slot) - 1; }
std::uint64_t makeSlot(std::uint32_t id, std::uint32_t hash) {
  return (std::uint64_t{hash} << 32) | (std::uint64_t{id} + 1);
}

}  // namespace

Store::Store(std::int64_t maxEntries, std::chrono::nanoseconds ttl)
    : maxEntries_(maxEntries),
      ttl_(ttl),
      nowFunc_([] { return std::chrono::system_clock::now(); }) {
  std::size_t want = static_cast<std::size_t>(std::clamp<std::int64_t>(maxEntries, 0, kMaxPresize));
  // At most half full after pre-sizing.
  table_.assign(std::max(kMinSlots, std::bit_ceil(want * 2)), 0);
}

Store::~Store() {
  for (std::uint32_t id = 0; id < allocated_; ++id) {
    Entry& e = at(id);
    if (e.len != kNil && e.len > kInline) delete[] e.heap_key;
  }
}

std::unique_ptr<Store> New(std::int64_t maxEntries, std::chrono::nanoseconds ttl) {
  return std::make_unique<Store>(maxEntries, ttl);
}

std::uint32_t Store::find(std::string_view jti, std::uint32_t hash) {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    std::uint64_t s = table_[i];
    if (s == 0) return kNil;
    if (slotHash(s) == hash && at(slotId(s)).key() == jti) return slotId(s);
  }
}

void Store::tableInsert(std::uint32_t id, std::uint32_t hash) {
  const std::size_t mask = table_.size() - 1;
  std::size_t i = hash & mask;
  while (table_[i] != 0) i = (i + 1) & mask;
  table_[i] = makeSlot(id, hash);
}

// Backward-shift deletion keeps every probe sequence unbroken without tombstones.
void Store::tableErase(std::uint32_t id, std::uint32_t hash) {
  const std::size_t mask = table_.size() - 1;
  std::size_t i = hash & mask;
  const std::uint64_t mine = makeSlot(id, hash);
  while (table_[i] != mine) i = (i + 1) & mask;
  for (std::size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
    std::uint64_t s = table_[j];
    if (s == 0) break;
    std::size_t home = slotHash(s) & mask;
    // s may move back to i when i lies on its probe path, between home and j.
    if (((j - home) & mask) >= ((j - i) & mask)) {
      table_[i] = s;
      i = j;
    }
  }
  table_[i] = 0;
}

void Store::grow() {
  std::vector<std::uint64_t> old(table_.size() * 2, 0);
  old.swap(table_);
  for (std::uint64_t s : old) {
    if (s != 0) tableInsert(slotId(s), slotHash(s));
  }
}

std::uint32_t Store::newEntry(std::string_view jti, std::uint32_t hash, std::int64_t second) {
  std::uint32_t id;
  if (free_ != kNil) {
    id = free_;
    free_ = at(id).next;
  } else {
    if ((allocated_ >> kChunkBits) == chunks_.size()) {
      // Uninitialised: the pages of a chunk are touched only as its entries are used.
      chunks_.push_back(std::make_unique_for_overwrite<Entry[]>(std::size_t{1} << kChunkBits));
    }
    id = allocated_++;
  }
  Entry& e = at(id);
  e.len = static_cast<std::uint32_t>(jti.size());
  e.hash = hash;
  char* dst = e.inline_key;
  if (jti.size() > kInline) dst = e.heap_key = new char[jti.size()];
  if (!jti.empty()) std::memcpy(dst, jti.data(), jti.size());
  link(id, second);
  if ((count_ + 1) * 10 > table_.size() * 7) grow();
  tableInsert(id, hash);
  ++count_;
  return id;
}

void Store::freeEntry(std::uint32_t id) {
  Entry& e = at(id);
  tableErase(id, e.hash);
  if (e.len > kInline) delete[] e.heap_key;
  e.len = kNil;
  e.next = free_;
  free_ = id;
  --count_;
}

void Store::link(std::uint32_t id, std::int64_t second) {
  if (current_ == seconds_.end() || current_->first != second) {
    current_ = seconds_.try_emplace(second).first;
  }
  SecondList& list = current_->second;
  Entry& e = at(id);
  e.second = second;
  e.prev = list.tail;
  e.next = kNil;
  if (list.tail != kNil) {
    at(list.tail).next = id;
  } else {
    list.head = id;
  }
  list.tail = id;
}

void Store::unlink(std::uint32_t id) {
  Entry& e = at(id);
  auto it = seconds_.find(e.second);
  SecondList& list = it->second;
  if (e.prev != kNil) {
    at(e.prev).next = e.next;
  } else {
    list.head = e.next;
  }
  if (e.next != kNil) {
    at(e.next).prev = e.prev;
  } else {
    list.tail = e.prev;
  }
  if (list.head == kNil) {
    if (current_ == it) current_ = seconds_.end();
    seconds_.erase(it);
  }
}

// Removes every entry whose age, now minus its second, is at least ttlSecs: exactly the
// seconds up to now - ttlSecs, which lead the ordered index. Seconds after now (the clock
// stepped back) have a negative age and stay, as do all the seconds after the first one kept.
void Store::sweep(std::int64_t now, std::int64_t ttlSecs) {
  // Seconds are whole seconds of a nanosecond clock and the window at most ~2^33 seconds,
  // so the difference cannot overflow.
  const std::int64_t last_expired = now - ttlSecs;
  auto it = seconds_.begin();
  while (it != seconds_.end() && it->first <= last_expired) {
    for (std::uint32_t id = it->second.head; id != kNil;) {
      std::uint32_t next = at(id).next;
      freeEntry(id);
      id = next;
    }
    if (current_ == it) current_ = seconds_.end();
    it = seconds_.erase(it);
  }
}

Status Store::Check(std::string_view jti) {
  // A jti is whatever its signer chose, of any length: one of kInline bytes or more is held
  // by its SHA-256 digest, padded to exactly kInline bytes, a length no jti held as itself
  // has. Every entry then fits its slot, and the store's memory is bounded by its capacity.
  std::array<char, kInline> digested{};
  if (jti.size() >= kInline) {
    const encoding::Sha256Digest d = encoding::Sha256(jti);
    std::memcpy(digested.data(), d.data(), d.size());
    jti = std::string_view(digested.data(), digested.size());
  }
  MutexLock lock(mu_);
  const std::int64_t now = unixSeconds(nowFunc_());
  const std::int64_t ttlSecs = std::chrono::duration_cast<std::chrono::seconds>(ttl_).count();
  const std::uint32_t hash = hashOf(jti);

  if (std::uint32_t id = find(jti, hash); id != kNil) {
    Entry& e = at(id);
    // A recorded second in the future (the clock stepped back) counts as inside the window.
    if (now - e.second < ttlSecs) return Fail(ErrReplayDetected);
    // Expired: dropping it would leave room below the capacity, so no sweep could run
    // and the jti would be recorded again; re-recording in place is the same outcome.
    unlink(id);
    link(id, now);
    return Ok();
  }

  if (full()) sweep(now, ttlSecs);
  // Entry ids are 32 bits wide: a capacity beyond that is never reached.
  if (full() || (free_ == kNil && allocated_ == kNil)) return Fail(ErrStoreExhausted);

  newEntry(jti, hash, now);
  return Ok();
}

std::size_t Store::Len() const {
  MutexLock lock(mu_);
  return count_;
}

}  // namespace vek::nonce
