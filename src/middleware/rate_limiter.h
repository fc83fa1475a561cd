// Request rate limiting in front of the main router: one token bucket per client
// address (an LRU of 10,000 addresses) and one global bucket; the health probes pass
// unchecked.
//
// A flood of refused requests must not become a flood of log records: each address has
// its refusals written at most once a second (each record counting those left out since
// the one before), and all addresses together at most kRefusalRecordsPerSecond a second.
// What an address costs is bounded: its key is an IP address or the connection's own
// address text, and its state a few hundred bytes, so the 10,000 take a few megabytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/lru.h"
#include "base/mutex.h"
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
  Mutex mu_;
  const double rate_;
  const int capacity_;
  double tokens_ GUARDED_BY(mu_);
  SteadyClock::time_point last_ GUARDED_BY(mu_);
};

// The capacity for a rate scaled by `factor`: truncated towards zero, at least 1.
int BucketCapacity(double rate, double factor);

inline constexpr std::size_t kPerIPCacheSize = 10000;
inline constexpr double kRefusalRecordsPerSecond = 10;

// Which refusals of one kind, for one address, get a log record: the first, then at most
// one a second, and only while the shared allowance of records lasts.
class RefusalLog {
 public:
  // nullopt: leave this refusal out of the log. Otherwise write it, with the number of
  // refusals left out since the last record.
  std::optional<std::uint64_t> Admit(SteadyClock::time_point now, TokenBucket& records);

 private:
  Mutex mu_;
  std::optional<SteadyClock::time_point> last_ GUARDED_BY(mu_);
  std::uint64_t left_out_ GUARDED_BY(mu_) = 0;
};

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
  // What the limiter keeps per address.
  struct IPState {
    IPState(double rate, int capacity, SteadyClock::time_point now) : bucket(rate, capacity, now) {}
    TokenBucket bucket;
    RefusalLog perIPRefusals;
    RefusalLog globalRefusals;
  };
  std::shared_ptr<IPState> getOrCreateIPState(std::string_view ip);

  SteadyNowFunc nowFunc_;
  TokenBucket global_;
  TokenBucket refusalRecords_;  // the records of refusals all addresses may still get
  mutable Mutex perIPMu_;
  LRUCache<std::string, std::shared_ptr<IPState>> perIP_ GUARDED_BY(perIPMu_);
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
