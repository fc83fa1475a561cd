// The in-memory and the file-backed local revocation stores.
#include "revocation/local_store.h"

#include <mutex>

namespace vek::revocation {

std::unique_ptr<LocalRevocationStore> NewLocalRevocationStore() {
  return std::make_unique<LocalRevocationStore>();
}

bool LocalRevocationStore::IsRevoked(std::uint64_t index) const {
  std::shared_lock lock(mu_);
  return revoked_.contains(index);
}

Status LocalRevocationStore::Revoke(std::uint64_t index) {
  std::unique_lock lock(mu_);
  revoked_.insert(index);
  return Ok();
}

}  // namespace vek::revocation
