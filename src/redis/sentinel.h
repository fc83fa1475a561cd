// Asking Redis Sentinel processes where the primary they watch is, and trusting an answer
// only when a majority of them give it. No state: the client keeps the order in which the
// sentinels are asked.
//
// A sentinel is one process that anyone able to reach it may reconfigure (SENTINEL
// MONITOR, SENTINEL REMOVE); a majority of the configured sentinels is what a failover
// needs as well, so the service follows exactly the failovers that the sentinels as a
// whole carry out, and no single sentinel can send it elsewhere.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "redis/address.h"
#include "redis/conn.h"

namespace vek::redis {

struct SentinelQuery {
  std::string_view master{};    // the name the sentinels watch the primary under
  std::string_view username{};  // of the sentinels; empty: the default user
  std::string_view password{};  // of the sentinels; empty: no AUTH
};

struct SentinelAnswer {
  Endpoint primary;
  std::vector<std::size_t> agreed;  // the sentinels (indices into those asked) that named it
};

// Asks the sentinels of `order` in turn, each within an equal share of the time left,
// until more than half of all of them have named the same primary. An address must be an
// IP literal: a host name is refused, never looked up. Fails with what each sentinel
// answered when no sentinel named a primary, or when too few agree.
Result<SentinelAnswer> AskSentinels(std::span<const Endpoint> order, const SentinelQuery& query,
                                    Clock::time_point deadline);

}  // namespace vek::redis
