// The anchored receipt store: every put is also timestamped by an RFC 3161 authority, and
// the authority's reply is kept beside the value under the key followed by ".tst".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "anchor/tsa_client.h"
#include "base/error.h"
#include "store/store.h"

namespace vek::anchor {

inline constexpr std::string_view kTokenKeySuffix = ".tst";

class Tier3Store final : public store::Store {
 public:
  Tier3Store(std::shared_ptr<store::Store> inner, std::shared_ptr<const TSAClient> tsa)
      : inner_(std::move(inner)), tsa_(std::move(tsa)) {}

  // Deletes the key and its token.
  Status Delete(std::string_view key) override;
  Result<std::string> Get(std::string_view key) override { return inner_->Get(key); }
  // Fails only when the inner store refuses the value. Anchoring is best effort: a failed
  // timestamp or token put is logged at warn level and the put still succeeds.
  Status Put(std::string_view hash, std::string_view jwt) override;

 private:
  std::shared_ptr<store::Store> inner_;
  std::shared_ptr<const TSAClient> tsa_;
};

std::shared_ptr<Tier3Store> NewTier3Store(std::shared_ptr<store::Store> inner,
                                          std::shared_ptr<const TSAClient> tsa);

}  // namespace vek::anchor
