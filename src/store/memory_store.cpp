// In-memory receipt store over the shared LRU cache.
#include "store/memory_store.h"

#include <algorithm>

#include "base/text.h"

namespace vek::store {
namespace {

// A list node (two links, two string records, the charge), an index node, an index bucket
// and the allocator's headers and rounding of the four allocations.
constexpr std::size_t kEntryOverhead = 192;

}  // namespace

std::size_t MemoryEntryBytes(std::string_view key, std::string_view value) {
  return kEntryOverhead + key.size() + value.size();
}

MemoryStore::MemoryStore(std::size_t capacity, std::size_t max_bytes)
    : max_bytes_(max_bytes), cache_(capacity, max_bytes) {
  // The index sized for every entry the store can hold (by count and by bytes) at once: it
  // then never rehashes, which would walk every entry under the lock as the store fills.
  MutexLock lock(mu_);
  cache_.Reserve(std::min(capacity, max_bytes / kEntryOverhead));
}

Result<std::unique_ptr<MemoryStore>> NewMemoryStore(int max_entries, std::int64_t max_bytes) {
  std::size_t capacity =
      max_entries <= 0 ? kDefaultMemoryStoreEntries : static_cast<std::size_t>(max_entries);
  std::size_t budget =
      static_cast<std::size_t>(max_bytes <= 0 ? kDefaultMemoryStoreBytes : max_bytes);
  return std::make_unique<MemoryStore>(capacity, budget);
}

Status MemoryStore::Delete(std::string_view key) {
  MutexLock lock(mu_);
  cache_.Remove(key);
  return Ok();
}

Result<std::string> MemoryStore::Get(std::string_view key) {
  MutexLock lock(mu_);
  if (const std::string* v = cache_.Get(key)) return *v;
  return Fail(ErrNotFound);
}

Status MemoryStore::Put(std::string_view hash, std::string_view jwt) {
  const std::size_t charge = MemoryEntryBytes(hash, jwt);
  if (charge > max_bytes_) {
    return Fail(text::Cat("store: entry of ", charge, " bytes exceeds the store's budget of ",
                          max_bytes_, " bytes"));
  }
  MutexLock lock(mu_);
  if (const std::string* v = cache_.Get(hash)) {
    // The same receipt again (every request under one delegation stores its chain): it
    // only becomes the most recently used, with nothing copied.
    if (*v == jwt) return Ok();
    cache_.Add(std::string(hash), std::string(jwt), charge);
    return Ok();
  }
  // A new key (every receipt of a chain met for the first time) is looked up once: copied
  // under the lock, so that no other put can add it in between.
  cache_.AddAbsent(std::string(hash), std::string(jwt), charge);
  return Ok();
}

std::size_t MemoryStore::Bytes() {
  MutexLock lock(mu_);
  return cache_.Bytes();
}

}  // namespace vek::store
