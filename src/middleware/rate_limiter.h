// Request rate limiting in front of the main router: one token bucket per client
// address (an LRU of 10,000 addresses) and one global bucket; the health probes pass
// unchecked.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/lru.h"
#include "net/http.h"

namespace vek::middleware {

using SteadyClock = std::chrono::steady_clock;
using SteadyNowFunc = std::function<SteadyClock::time_point()>;

// Refills `rate` tokens per second up to `capacity` and starts full. A refused event
// leaves the bucket as it was; a rate of zero or less never refills.
class TokenBucket {
 public:
  TokenBucket(double rate, int capacity, SteadyClock::time_point now)
      : rate_(rate), capacity_(capacity), tokens_(capacity), last_(now) {}

  bool Allow(SteadyClock::time_point now);
  int Capacity() const { return capacity_; }
  double Rate() const { return rate_; }

 private:
  std::mutex mu_;
  const double rate_;
  const int capacity_;
  double tokens_;
  SteadyClock::time_point last_;
};

// The capacity for a rate scaled by `factor`: truncated towards zero, at least 1.
int BucketCapacity(double rate, double factor);

inline constexpr std::size_t kPerIPCacheSize = 10000;

class RateLimiter {
 public:
  // `now` replaces the monotonic clock (for tests); empty means the real one.
  RateLimiter(double perIPRPS, double globalRPS, bool trustProxy, SteadyNowFunc now = {});

  // Wraps next. The limiter must outlive the returned handler.
  net::Handler Middleware(net::Handler next);

  // The address's bucket, created full on first sight; looking it up makes the address
  // the most recently used.
  std::shared_ptr<TokenBucket> getOrCreateIPLimiter(std::string_view ip);

  const TokenBucket& Global() const { return global_; }
  std::size_t TrackedAddresses() const;

 private:
  SteadyNowFunc nowFunc_;
  TokenBucket global_;
  mutable std::mutex perIPMu_;
  LRUCache<std::string, std::shared_ptr<TokenBucket>> perIP_;
  double perIPRate_;
  bool trustProxy_;
};

std::unique_ptr<RateLimiter> NewRateLimiter(double perIPRPS, double globalRPS, bool trustProxy);

// The key of a request's client: with trustProxy, the last element of the first
// X-Forwarded-For value when it is a plain IP address; otherwise the host of the
// connection's remote address (the whole remote address when it has no port).
// The view points into r.
std::string_view clientIP(const net::Request& r, bool trustProxy);

// 429 with Retry-After "1" and the RATE_LIMIT_EXCEEDED body.
void rejectTooManyRequests(net::ResponseWriter& w);

}  // namespace vek::middleware
