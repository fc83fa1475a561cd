// A bounded in-memory receipt store: least recently used entries make room for new ones.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/lru.h"
#include "store/store.h"

namespace vek::store {

class MemoryStore final : public Store {
 public:
  explicit MemoryStore(std::size_t capacity) : cache_(capacity) {}

  Status Delete(std::string_view key) override;
  Result<std::string> Get(std::string_view key) override;
  Status Put(std::string_view hash, std::string_view jwt) override;

 private:
  // One exclusive lock for reads as well: a hit reorders the cache's recency list, which
  // the cache itself does not synchronise.
  std::mutex mu_;
  LRUCache<std::string, std::string> cache_;
};

inline constexpr int kDefaultMemoryStoreEntries = 10000;

// A store holding max_entries entries, or kDefaultMemoryStoreEntries when max_entries <= 0.
Result<std::unique_ptr<MemoryStore>> NewMemoryStore(int max_entries);

}  // namespace vek::store
