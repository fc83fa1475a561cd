// The receipt store interface shared by the in-memory, directory and anchored stores.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vek::store {

// Returned by Get when the key has no live entry; compare with Error::Is.
inline const Error ErrNotFound = Error::Sentinel("store: DR not found");

// Values are opaque bytes and come back from Get exactly as they were put. Keys produced by
// the service are chain hashes ("sha256:" + 64 hex digits), optionally followed by ".tst".
// Implementations are safe for concurrent use.
class Store {
 public:
  virtual ~Store() = default;

  // Afterwards the key has no entry; a key that had none is not an error.
  virtual Status Delete(std::string_view key) = 0;
  virtual Result<std::string> Get(std::string_view key) = 0;
  // Stores the value under the key, replacing any earlier value.
  virtual Status Put(std::string_view hash, std::string_view jwt) = 0;
};

}  // namespace vek::store
