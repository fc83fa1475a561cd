// Asking Redis Sentinel processes where the primary they watch is. No state: the client
// keeps the order in which the sentinels are asked.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/error.h"
#include "redis/address.h"
#include "redis/conn.h"

namespace vek::redis {

struct SentinelAnswer {
  Endpoint primary;
  std::size_t answered = 0;  // which of the sentinels asked named it
};

// Asks each sentinel of `order` in turn, each within an equal share of the time left,
// until one names the primary it watches as `master`. Fails with every sentinel's reason.
Result<SentinelAnswer> AskSentinels(std::span<const Endpoint> order, std::string_view master,
                                    Clock::time_point deadline);

}  // namespace vek::redis
