// A reader for the YAML that docs/openapi.yaml is written in: block mappings and sequences,
// plain, quoted and block (| and >) scalars, flat flow sequences and mappings, comments.
// Anything outside that subset (anchors, tags, multi-line plain scalars, nested flows) is
// an error, so the document stays readable by every YAML tool.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vek::testing {

Result<json::Value> ParseYAML(std::string_view text);

}  // namespace vek::testing
