// One series read from the process-wide metrics exposition, as a scrape would see it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/metrics.h"

namespace vek::testsupport {

// The value of `series` (its name and labels as the exposition writes them, such as
// vek_resolver_circuit_breakers{state="open"}); nullopt when the scrape has no such line.
inline std::optional<double> Scrape(std::string_view series) {
  const std::string text = "\n" + metrics::DefaultRegistry().Expose();
  const std::string line = "\n" + std::string(series) + " ";
  auto at = text.find(line);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + at + line.size(), nullptr);
}

}  // namespace vek::testsupport
