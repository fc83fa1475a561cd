// Anchored receipt store: put, timestamp, keep the reply.
#include "anchor/tier3_store.h"

#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"

namespace vek::anchor {

std::shared_ptr<Tier3Store> NewTier3Store(std::shared_ptr<store::Store> inner,
                                          std::shared_ptr<const TSAClient> tsa) {
  return std::make_shared<Tier3Store>(std::move(inner), std::move(tsa));
}

Status Tier3Store::Put(std::string_view hash, std::string_view jwt) {
  if (auto st = inner_->Put(hash, jwt); !st) return st;
  encoding::Sha256Digest digest = encoding::Sha256(jwt);
  auto token = tsa_->Timestamp(digest);
  if (!token) {
    log::Warn("tier3: TSA timestamp failed", {{"hash", hash}, {"error", token.error().Text()}});
    return Ok();
  }
  if (auto st = inner_->Put(text::Cat(hash, kTokenKeySuffix), *token); !st) {
    log::Warn("tier3: failed to store timestamp token",
              {{"hash", hash}, {"error", st.error().Text()}});
  }
  return Ok();
}

Status Tier3Store::Delete(std::string_view key) {
  Status st = inner_->Delete(key);
  if (!key.ends_with(kTokenKeySuffix)) {
    Status token_st = inner_->Delete(text::Cat(key, kTokenKeySuffix));
    if (st) st = std::move(token_st);
  }
  return st;
}

}  // namespace vek::anchor
