// Values the verify tests share.
#pragma once

#include <cstdint>
#include <string_view>

namespace vek::verify::fixtures {

// The tests' "now", in Unix seconds.
inline constexpr std::int64_t kNow = 1750000000;
// A did:web identifier whose document host the address guard refuses without any traffic.
inline constexpr std::string_view kUnresolvable = "did:web:127.0.0.1%3A9";

}  // namespace vek::verify::fixtures
