// Parsing of vekctl's argument values: times, durations and the JSON records that options
// carry (policy, consent, regulatory metadata, invocation arguments).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "types/types.h"

namespace vek::cli {

// Whole seconds. A bare number is seconds; otherwise one or more number-unit pairs with the
// units s, m, h and d ("90", "90s", "30m", "1h30m", "2d"). Must be positive.
Result<std::int64_t> ParseDuration(std::string_view s);

// Seconds since the epoch: a decimal number, "now", "now+DURATION", "now-DURATION", or a
// UTC time written 2025-03-01T12:00:00Z.
Result<std::int64_t> ParseTime(std::string_view s, std::int64_t now);

// 2025-03-01T12:00:00Z.
std::string FormatTime(std::int64_t epoch_seconds);
// "in 59m", "3h12m ago", "now": the distance from `now` for a person.
std::string FormatRelative(std::int64_t t, std::int64_t now);

// Drops ASCII white space at both ends (files end in a line feed; receipts must not).
std::string_view Trim(std::string_view s);

// Checks that `text` is exactly one JSON value (white space around it allowed).
Status CheckSingleJSONValue(std::string_view text);

// The records behind --policy, --consent, --regulatory and --args, decoded with the
// service's own rules, so that what vekctl accepts is what the verifier reads.
Result<types::Policy> DecodePolicyArg(std::string_view text);
// A policy whose member names the service does not read (a typo such as "allowed_tool")
// limits nothing: fails naming them and the members there are.
Status CheckPolicyMembers(std::string_view text);
Result<types::ConsentRecord> DecodeConsentArg(std::string_view text);
Result<types::RegulatoryMetadata> DecodeRegulatoryArg(std::string_view text);
Result<json::Object> DecodeArgsArg(std::string_view text);

}  // namespace vek::cli
