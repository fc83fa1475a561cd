// The in-process nonce store: a map from jti to the second it was accepted, bounded by a
// capacity, with expired entries swept only when the map is full.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/lru.h"
#include "nonce/nonce.h"

namespace vek::nonce {

using NowFunc = std::function<std::chrono::system_clock::time_point()>;

class Store final : public Checker {
 public:
  Store(std::int64_t maxEntries, std::chrono::nanoseconds ttl);

  // One lock over the whole check, the clock reading and any sweep included, so two
  // concurrent checks of one new jti give exactly one acceptance.
  Status Check(std::string_view jti) override;

  // Replaces the clock (the system clock by default). Call before the store is shared.
  void SetNowFunc(NowFunc now) { nowFunc_ = std::move(now); }

  // Entries currently held, expired ones included until a sweep or a re-check drops them.
  std::size_t Len() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::int64_t, TransparentStringHash, std::equal_to<>> seen_;
  std::int64_t maxEntries_;
  std::chrono::nanoseconds ttl_;
  NowFunc nowFunc_;
};

// A store with the given capacity and window on the system clock. Arguments are not
// checked: a capacity of 0 or less refuses every jti, a window under a second accepts all.
std::unique_ptr<Store> New(std::int64_t maxEntries, std::chrono::nanoseconds ttl);

}  // namespace vek::nonce
