// `vekctl inspect`: a receipt, an invocation or a bundle taken apart for a person to read,
// with the chain hashes and whether the links between the pieces hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "types/types.h"

namespace vek::cli {

struct InspectReport {
  std::string text;
  int problems = 0;  // broken links, failed did:key signatures, undecodable pieces
};

// `input` is a compact receipt, a bundle or verify request as JSON, or a bundle in its
// header form (base64url). Fails only when it is none of these.
Result<InspectReport> Inspect(std::string_view input, std::int64_t now);

// A bundle from a verify request or bundle JSON, or from the header form.
Result<types::VerifyRequest> ParseBundle(std::string_view input);

// Re-indents valid JSON text, keeping member order; `margin` starts every line after the
// first.
std::string PrettyJSON(std::string_view json, std::string_view margin = "");

}  // namespace vek::cli
