// The DID resolver: turns an issuer DID into its Ed25519 public key. did:key is decoded in
// place, every time (cheaper than a cache, which it would only crowd); did:web documents
// are fetched over HTTPS behind the address guard. Their keys are cached for a fixed
// lifetime, concurrent resolutions of one DID share one resolution, and a circuit breaker
// per DID stops hammering an unreachable document host.
//
// Bounded: did:web identifiers are at most kMaxDidWebBytes long (did:key ones that resolve
// have a fixed length), the key cache holds its configured number of entries and the
// breaker 10,000 states, each made only by a failed fetch that reached the document host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/lru.h"
#include "base/mutex.h"
#include "metrics/registry.h"
#include "resolver/did.h"
#include "resolver/guard.h"

namespace vek::net {
class HttpClient;
}

namespace vek::resolver {

class Resolver;
struct TestOptions;

// did:web identifiers longer than this are refused before anything else happens to them:
// every state the resolver keeps per DID is then bounded in bytes.
inline constexpr std::size_t kMaxDidWebBytes = 2048;

// Opt-in settings for did:web hosts on a private network. Left empty, the guard refuses
// every private or reserved address and TLS trusts the system's certificate authorities.
struct DidWebSettings {
  // DID_WEB_PRIVATE_RANGES: the private ranges the guard admits (see ParseAdmittedRanges).
  std::string private_ranges{};
  // DID_WEB_CA_FILE: a PEM file of the certificate authorities trusted for did:web hosts,
  // in place of the system's.
  std::string ca_file{};
};

// A resolver with the default breaker (5 consecutive failures open it for 60 seconds).
// cacheSize must be positive.
Result<std::shared_ptr<Resolver>> New(std::int64_t cacheSize, std::chrono::nanoseconds ttl);
Result<std::shared_ptr<Resolver>> NewWithCircuitBreaker(std::int64_t cacheSize,
                                                        std::chrono::nanoseconds ttl,
                                                        std::int64_t threshold,
                                                        std::chrono::nanoseconds cooldown);
// The same with did:web settings; fails when a range does not parse or lies outside the
// refused blocks, or when the CA file cannot be read or holds no PEM certificate.
Result<std::shared_ptr<Resolver>> NewWithCircuitBreaker(std::int64_t cacheSize,
                                                        std::chrono::nanoseconds ttl,
                                                        std::int64_t threshold,
                                                        std::chrono::nanoseconds cooldown,
                                                        const DidWebSettings& web);

class Resolver {
 public:
  using Clock = std::chrono::steady_clock;

  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The key of `did`; safe for concurrent use. A caller that waits on another caller's
  // resolution of the same DID returns its own context's error when that context ends.
  Result<PublicKey> Resolve(const Context& ctx, std::string_view did);

 private:
  struct cacheEntry {
    PublicKey key{};
    Clock::time_point expiry;
  };
  struct inflightEntry;
  struct circuitState;

  Resolver(std::size_t cacheSize, std::chrono::nanoseconds ttl, std::vector<IPNet> admitted,
           const std::string& ca_file, const TestOptions* test);
  friend Result<std::shared_ptr<Resolver>> NewResolver(std::int64_t, std::chrono::nanoseconds,
                                                       std::int64_t, std::chrono::nanoseconds,
                                                       const DidWebSettings&, const TestOptions*);

  static Result<PublicKey> waitInflight(const Context& ctx,
                                        const std::shared_ptr<inflightEntry>& entry);
  Result<PublicKey> resolveUncached(const Context& ctx, std::string_view did);
  Result<PublicKey> resolveDidWeb(const Context& ctx, std::string_view did);
  std::shared_ptr<circuitState> findCircuitState(std::string_view did);
  std::shared_ptr<circuitState> getCircuitState(std::string_view did);
  void recordFailure(std::string_view did);
  // The breakers by state, for the metrics at scrape.
  void reportBreakers(const metrics::GaugeFuncVec::Emit& emit);
  void logRefusal(std::string_view did, std::string_view host, const IPAddr& ip) const;

  Mutex cacheMu_;
  LRUCache<std::string, cacheEntry> cache_ GUARDED_BY(cacheMu_);
  std::chrono::nanoseconds ttl_;
  std::unique_ptr<net::HttpClient> httpClient_;
  Mutex inflightMu_;
  std::unordered_map<std::string, std::shared_ptr<inflightEntry>, TransparentStringHash,
                     std::equal_to<>>
      inflight_ GUARDED_BY(inflightMu_);
  Mutex circuitMu_;
  LRUCache<std::string, std::shared_ptr<circuitState>> circuitStates_ GUARDED_BY(circuitMu_);
  std::int64_t cbThreshold_ = 5;
  std::chrono::nanoseconds cbCooldown_ = std::chrono::seconds(60);

  std::function<Clock::time_point()> now_;
  std::function<void()> on_join_;  // a test's, or none
  NetHooks hooks_;
  std::string admitted_text_;  // the private ranges as configured, for the refusal's log hint
  // Last: gone first, before anything reportBreakers reads.
  metrics::GaugeFuncVec::Registration breakers_gauge_;
};

}  // namespace vek::resolver
