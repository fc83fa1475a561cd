// The local revocation stores: a set in memory, and the same set backed by an append-only
// file of decimal indices that survives restarts.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "base/error.h"
#include "revocation/interfaces.h"

namespace vek::revocation {

class LocalRevocationStore final : public LocalStore {
 public:
  bool IsRevoked(std::uint64_t index) const override;
  Status Revoke(std::uint64_t index) override;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<std::uint64_t> revoked_;
};

std::unique_ptr<LocalRevocationStore> NewLocalRevocationStore();

}  // namespace vek::revocation
