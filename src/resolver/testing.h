// Test seams of the resolver, for tests only: the service builds its resolver with New or
// NewWithCircuitBreaker, which never set them. The seams change where names resolve to,
// which endpoint stands in for a checked address, which CA is trusted, the clock and the
// fetch time-outs; the address guard runs with or without them and cannot be turned off.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "resolver/resolver.h"

namespace vek::resolver {

struct FetchTimeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds tls_handshake{5000};
  std::chrono::milliseconds response_header{5000};
  std::chrono::milliseconds total{10000};
};

struct TestOptions {
  std::function<Resolver::Clock::time_point()> now;  // the cache's and breakers' clock
  // Name lookups of both guard checks (before the request and at the dial).
  decltype(NetHooks::lookup) lookup;
  // The endpoint connected to in place of a checked address.
  decltype(NetHooks::connect_to) connect_to;
  std::string
      ca_file;  // PEM CA certificates trusted instead of the system store (or the setting's)
  std::optional<FetchTimeouts> timeouts;
  // Called when a resolution joins one of the same identifier already in flight, just
  // before it waits for that one's outcome.
  std::function<void()> on_join{};
};

Result<std::shared_ptr<Resolver>> NewResolver(std::int64_t cacheSize, std::chrono::nanoseconds ttl,
                                              std::int64_t threshold,
                                              std::chrono::nanoseconds cooldown,
                                              const DidWebSettings& web, const TestOptions* test);

inline Result<std::shared_ptr<Resolver>> NewForTest(std::int64_t cacheSize,
                                                    std::chrono::nanoseconds ttl,
                                                    std::int64_t threshold,
                                                    std::chrono::nanoseconds cooldown,
                                                    const TestOptions& test) {
  return NewResolver(cacheSize, ttl, threshold, cooldown, {}, &test);
}

}  // namespace vek::resolver
