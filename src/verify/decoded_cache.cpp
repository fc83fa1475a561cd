// The decoded-receipt cache: a small LRU under one short-held lock.
#include "verify/decoded_cache.h"

#include <string_view>

namespace vek::verify {
namespace {

std::string_view keyOf(const encoding::Sha256Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace

DecodedReceiptCache::Claims DecodedReceiptCache::Get(const encoding::Sha256Digest& text) {
  std::lock_guard lock(mu_);
  if (Claims* c = cache_.Get(keyOf(text))) return *c;
  return nullptr;
}

void DecodedReceiptCache::Add(const encoding::Sha256Digest& text, Claims claims) {
  std::string key(keyOf(text));
  std::lock_guard lock(mu_);
  cache_.Add(std::move(key), std::move(claims));
}

}  // namespace vek::verify
