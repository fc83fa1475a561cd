// A bounded in-memory receipt store: at most a number of entries and a number of bytes;
// least recently used entries make room for new ones.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/lru.h"
#include "base/mutex.h"
#include "store/store.h"

namespace vek::store {

inline constexpr int kDefaultMemoryStoreEntries = 10000;
inline constexpr std::int64_t kDefaultMemoryStoreBytes = std::int64_t{64} << 20;

// What one entry is charged against the byte budget: its key and value and the bookkeeping
// around them (list and index nodes, string records, allocator headers).
std::size_t MemoryEntryBytes(std::string_view key, std::string_view value);

class MemoryStore final : public Store {
 public:
  MemoryStore(std::size_t capacity, std::size_t max_bytes);

  Status Delete(std::string_view key) override;
  Result<std::string> Get(std::string_view key) override;
  // Fails only for an entry larger than the whole byte budget.
  Status Put(std::string_view hash, std::string_view jwt) override;

  // What the entries held are charged in all.
  std::size_t Bytes();

 private:
  // One exclusive lock for reads as well: a hit reorders the cache's recency list, which
  // the cache itself does not synchronise.
  const std::size_t max_bytes_;  // the cache's own, readable without the lock
  Mutex mu_;
  LRUCache<std::string, std::string> cache_ GUARDED_BY(mu_);
};

// A store holding max_entries entries, or kDefaultMemoryStoreEntries when max_entries <= 0,
// and max_bytes bytes, or kDefaultMemoryStoreBytes when max_bytes <= 0.
Result<std::unique_ptr<MemoryStore>> NewMemoryStore(int max_entries, std::int64_t max_bytes = 0);

}  // namespace vek::store
