// The issuer's status list, fetched whole over HTTP and kept in memory: index i is bit
// 7 - (i mod 8) of byte i div 8, and a set bit means revoked. A snapshot older than its
// lifetime is refreshed on the next lookup; when the refresh fails, the stale snapshot
// keeps answering. There is no background refresh.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "metrics/registry.h"
#include "net/http_client.h"
#include "revocation/interfaces.h"

namespace vek::revocation {

inline constexpr std::size_t kMaxStatusListBytes = 1048576;

class StatusCache final : public StatusChecker {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  // Test seams; production uses the defaults.
  struct Options {
    NowFunc now;  // default: the steady clock
    std::chrono::milliseconds fetch_deadline{15000};
    std::chrono::milliseconds client_timeout{10000};
    // Called when a lookup that needs a fetch has noted the fetches ended so far, just
    // before it waits for its turn: from then on it shares the outcome of a fetch under way.
    std::function<void()> on_queued{};
  };

  // A cache for the list at `base_url` whose snapshots live for `ttl` (zero or less:
  // every lookup refetches first). No fetch happens yet.
  static std::shared_ptr<StatusCache> New(std::string base_url, std::chrono::nanoseconds ttl);
  static std::shared_ptr<StatusCache> New(std::string base_url, std::chrono::nanoseconds ttl,
                                          Options options);
  // The lifetime for a whole number of seconds as configured, saturating instead of
  // overflowing for absurdly large values.
  static std::chrono::nanoseconds TTLFromSeconds(std::int64_t secs);

  // Blocks until the first fetch has succeeded or failed (no-op once a snapshot exists).
  Status WarmUp();
  Result<bool> IsRevoked(const Context& ctx, std::uint64_t status_list_index) override;
  bool Ready() const override;

  StatusCache(std::string base_url, std::chrono::nanoseconds ttl, Options options);

 private:
  Status ensureInitialSnapshot();
  bool snapshotPublished() const;
  Status refresh(const Context& ctx);
  static bool getBit(std::string_view bitstring, std::uint64_t index);

  mutable SharedMutex mu_;
  Mutex init_mu_ ACQUIRED_BEFORE(mu_);     // one first fetch at a time
  Mutex refresh_mu_ ACQUIRED_BEFORE(mu_);  // one refresh of a stale snapshot at a time
  // Fetches ended so far and the last one's failure, so that a lookup queued behind a fetch
  // that failed takes that outcome instead of trying again (see ensureInitialSnapshot).
  std::atomic<std::uint64_t> init_attempts_{0};  // advanced under init_mu_
  std::optional<Error> init_failure_ GUARDED_BY(init_mu_);
  std::atomic<std::uint64_t> refresh_attempts_{0};  // advanced under refresh_mu_
  std::optional<Error> refresh_failure_ GUARDED_BY(refresh_mu_);
  std::string bitstring_ GUARDED_BY(mu_);
  Clock::time_point fetched_at_ GUARDED_BY(mu_){};
  bool has_snapshot_ GUARDED_BY(mu_) = false;
  const std::chrono::nanoseconds ttl_;
  const std::string base_url_;
  const Options options_;
  net::HttpClient http_client_;
  // Last: gone first, before anything its source reads.
  metrics::GaugeFuncVec::Registration age_gauge_;
};

}  // namespace vek::revocation
