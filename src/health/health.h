// Liveness and readiness probes: /healthz answers while the process serves HTTP,
// /readyz while every configured condition of readiness holds (the status list has been
// fetched, the shared revocation set has been loaded, the replay record can decide), and
// always when none is configured. Both are answered on the event loop: a condition reads
// state its collaborator keeps, never waits.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace vek::health {

// Whether one collaborator is ready; asked on every /readyz request.
using ReadyFunc = std::function<bool()>;

// While `ready` answers false, /readyz answers 503 with `reason`.
struct Condition {
  std::string reason;
  ReadyFunc ready;
};

// The reasons of the service's conditions.
inline constexpr std::string_view kStatusListNotFetched = "status_list_not_fetched";
inline constexpr std::string_view kRevocationSetNotLoaded = "revocation_set_not_loaded";
// The replay record cannot decide (no Redis primary, Redis unreachable, replicas short).
inline constexpr std::string_view kReplayRecordUnavailable = "replay_record_unavailable";

// A handler serving "/healthz" and "/readyz" (every method; 404 for other paths). The
// entry registers it under both paths. /readyz names the first condition, in the order
// given, that does not hold.
net::Handler Handler(std::vector<Condition> conditions);

// The status list's readiness alone. Empty: no status list is configured.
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
