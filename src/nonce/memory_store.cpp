// The in-process nonce store.
#include "nonce/memory_store.h"

#include <algorithm>

namespace vek::nonce {

namespace {

// The map is pre-sized for its capacity, but a very large configured capacity should not
// reserve gigabytes before the first request: beyond this it grows as entries arrive.
constexpr std::int64_t kMaxPresize = std::int64_t{1} << 20;

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Store::Store(std::int64_t maxEntries, std::chrono::nanoseconds ttl)
    : maxEntries_(maxEntries),
      ttl_(ttl),
      nowFunc_([] { return std::chrono::system_clock::now(); }) {
  if (maxEntries > 0) seen_.reserve(static_cast<std::size_t>(std::min(maxEntries, kMaxPresize)));
}

std::unique_ptr<Store> New(std::int64_t maxEntries, std::chrono::nanoseconds ttl) {
  return std::make_unique<Store>(maxEntries, ttl);
}

Status Store::Check(std::string_view jti) {
  std::lock_guard lock(mu_);
  const std::int64_t now = unixSeconds(nowFunc_());
  const std::int64_t ttlSecs = std::chrono::duration_cast<std::chrono::seconds>(ttl_).count();

  if (auto it = seen_.find(jti); it != seen_.end()) {
    // A recorded second in the future (the clock stepped back) counts as inside the window.
    if (now - it->second < ttlSecs) return Fail(ErrReplayDetected);
    // Expired: dropping it would leave room below the capacity, so no sweep could run
    // and the jti would be recorded again; re-recording in place is the same outcome.
    it->second = now;
    return Ok();
  }

  const auto full = [&] { return static_cast<std::int64_t>(seen_.size()) >= maxEntries_; };
  if (full()) {
    std::erase_if(seen_, [&](const auto& entry) { return now - entry.second >= ttlSecs; });
  }
  if (full()) return Fail(ErrStoreExhausted);

  seen_.emplace(std::string(jti), now);
  return Ok();
}

std::size_t Store::Len() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace vek::nonce
