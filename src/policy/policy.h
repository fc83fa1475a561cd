// Policy evaluation and attenuation: whether an invocation's arguments stay inside one
// delegation's policy, and whether a child delegation grants no more than its parent.
// Pure functions; failures are errors whose texts the chain verifier embeds in its verdicts.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "types/types.h"

namespace vek::policy {

// Checks the invocation's `args` against one policy; the first failing check decides.
Status Evaluate(const types::Policy& policy, const json::Object& args);

// Checks that `child` grants nothing beyond `parent`; the first failing check decides.
Status CheckAttenuation(const types::Policy& parent, const types::Policy& child);

// A finite number, or nothing for NaN, the infinities and values of any other kind.
std::optional<double> toFloat64(const json::Value& v);
bool toolCovered(std::string_view tool, std::span<const std::string> allowed);
// Entries are "*", an exact URI, or a prefix pattern ending in "/*".
bool resourceCovered(std::string_view uri, std::span<const std::string> patterns);
bool classCovered(std::string_view data_class, std::span<const std::string> allowed);
bool hasWildcard(std::span<const std::string> list);
bool contains(std::span<const std::string> list, std::string_view item);

}  // namespace vek::policy
