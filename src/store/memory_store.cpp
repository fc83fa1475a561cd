// In-memory receipt store over the shared LRU cache.
#include "store/memory_store.h"

namespace vek::store {

Result<std::unique_ptr<MemoryStore>> NewMemoryStore(int max_entries) {
  std::size_t capacity =
      max_entries <= 0 ? kDefaultMemoryStoreEntries : static_cast<std::size_t>(max_entries);
  return std::make_unique<MemoryStore>(capacity);
}

Status MemoryStore::Delete(std::string_view key) {
  std::lock_guard lock(mu_);
  cache_.Remove(key);
  return Ok();
}

Result<std::string> MemoryStore::Get(std::string_view key) {
  std::lock_guard lock(mu_);
  if (const std::string* v = cache_.Get(key)) return *v;
  return Fail(ErrNotFound);
}

Status MemoryStore::Put(std::string_view hash, std::string_view jwt) {
  {
    // The same receipt again (every request under one delegation stores its chain): it
    // only becomes the most recently used, with nothing copied.
    std::lock_guard lock(mu_);
    if (const std::string* v = cache_.Get(hash); v != nullptr && *v == jwt) return Ok();
  }
  // Copied before the lock is taken, so that the lock is held for the insertion alone.
  std::string key(hash);
  std::string value(jwt);
  std::lock_guard lock(mu_);
  cache_.Add(std::move(key), std::move(value));
  return Ok();
}

}  // namespace vek::store
