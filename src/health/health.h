// Liveness and readiness probes: /healthz answers while the process serves HTTP,
// /readyz once the status list can be consulted (always, when none is configured).
#pragma once

#include <concepts>
#include <functional>
#include <memory>

#include "net/http.h"

namespace vek::health {

// True when the service can check remote revocation. Empty: no status list is
// configured, and the service is always ready.
using ReadyFunc = std::function<bool()>;

// A handler serving "/healthz" and "/readyz" (every method; 404 for other paths). The
// entry registers it under both paths.
net::Handler Handler(ReadyFunc ready);

// The same over a status-list cache (anything with `bool Ready() const`), possibly null.
template <class Cache>
requires requires(const Cache& c) {
  { c.Ready() } -> std::convertible_to<bool>;
}
net::Handler Handler(std::shared_ptr<Cache> cache) {
  if (!cache) return Handler(ReadyFunc{});
  return Handler(
      ReadyFunc([cache = std::move(cache)] { return static_cast<bool>(cache->Ready()); }));
}

}  // namespace vek::health
