// The absolute http and https URLs the outbound client accepts: parsed whole before anything
// is sent, so that nothing goes out for a URL that cannot be used as written. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vek::net {

// The parts of an absolute http or https URL that the client uses.
struct URLParts {
  std::string scheme;      // "http" or "https", in lower case
  std::string host;        // without the brackets of an IPv6 literal
  std::string authority;   // host (bracketed for IPv6) and ":port" when the URL names a port
  std::uint16_t port = 0;  // the URL's port, or the scheme's default
};

// Parses an absolute http or https URL whole. Fails with
//   parse "<url>": <what is wrong>
// for a control character, a missing or unsupported scheme, a missing or malformed host, a
// port that is not a number up to 65535, a blank, or a "%" not followed by two hex digits.
Result<URLParts> ParseURL(std::string_view url);

// As ParseURL, but the error is only <what is wrong>, for callers that frame it themselves.
Result<URLParts> SplitURL(std::string_view url);

}  // namespace vek::net
