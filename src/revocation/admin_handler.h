// POST /admin/revoke: an operator revokes a status-list index in the local store, with
// the administrative bearer token. Every request leaves an audit record: the revocation, or
// the refusal with its reason and the client's address (never the token or the header).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.h"
#include "revocation/interfaces.h"

namespace vek::revocation {

// Records of refusals that anyone can cause as fast as the rate limiter lets them through
// are kept to this many a second; the next record counts those left out in `suppressed`.
inline constexpr int kRefusalRecordsPerSecond = 10;

struct AdminOptions {
  // The client's address in the audit records; empty: the connection's remote host.
  std::function<std::string_view(const net::Request&)> client_address{};
  // The clock that paces the refusal records; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now{};
};

// The handler over `store` (never null). An empty `token` leaves the endpoint present but
// refusing every POST with 503. The token is never logged.
net::Handler AdminRevokeHandler(std::shared_ptr<LocalStore> store, std::string token,
                                AdminOptions options = {});

}  // namespace vek::revocation
