// What the rest of the service sees of revocation: the remote status-list check and the
// local revocation set. The chain verifier, readiness and the admin endpoint hold these
// interfaces; the entry picks the implementations (status_cache.h, local_store.h).
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"

namespace vek::revocation {

// The issuer's status list: one bit per index, fetched over HTTP and cached.
class StatusChecker {
 public:
  virtual ~StatusChecker() = default;
  // Whether the bit of `status_list_index` is set. An error means the list could not be
  // had (no snapshot and the fetch failed) or ctx had already ended: the caller must fail
  // closed. Safe for concurrent use.
  virtual Result<bool> IsRevoked(const Context& ctx, std::uint64_t status_list_index) = 0;
  // True once any fetch of the list has succeeded; never false again after that.
  virtual bool Ready() const = 0;
};

// Indices revoked by the operator of this service. The set only grows.
class LocalStore {
 public:
  virtual ~LocalStore() = default;
  // Whether `index` is in the set; never fails. A store that cannot tell yet answers true.
  // Safe for concurrent use.
  virtual bool IsRevoked(std::uint64_t index) const = 0;
  // The same answer, or an error while the store cannot tell yet (a shared set not loaded):
  // the chain verifier then fails the receipt as a check that could not be made, which the
  // caller may retry, rather than as revoked. Stores that can always tell need not override.
  virtual Result<bool> Lookup(std::uint64_t index) const { return IsRevoked(index); }
  // Adds `index`. Success means the revocation took effect (and, for a persistent store,
  // reached stable storage); on error the set is unchanged.
  virtual Status Revoke(std::uint64_t index) = 0;
};

}  // namespace vek::revocation
