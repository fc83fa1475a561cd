// Host and port texts as they appear in listen addresses, remote addresses and URL
// authorities: "host:port", "[2001:db8::1]:443", ":8080" (every interface), and
// "user@host:port" in a URL. IPv6 literals are written in square brackets whenever a port
// may follow, so that their colons are not taken for the port's. Pure functions on text:
// nothing here resolves names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vek::net {

struct HostPort {
  std::string_view host;  // without the brackets of an IPv6 literal; may be empty
  std::string_view port;  // the text after the last colon, unchecked; may be empty
};

// Splits "host:port" (the port is required, the host may be empty). Fails with
// "address <text>: <why>", <why> being "missing port in address", "too many colons in
// address" (an IPv6 literal without brackets), "missing ']' in address", "unexpected '[' in
// address" or "unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view hostport);

// A decimal port, 0 to 65535, digits only.
std::optional<std::uint16_t> ParsePort(std::string_view text);

// "host:port", the host in brackets when it contains a colon (IPv6).
std::string JoinHostPort(std::string_view host, std::uint16_t port);
std::string JoinHostPort(std::string_view host, std::string_view port);

// The authority of a URL ("user:pass@[::1]:6379", "example.com", "example.com:8443").
struct Authority {
  std::optional<std::string_view> userinfo;  // before the last "@", undecoded
  std::string_view host;                     // without IPv6 brackets
  std::optional<std::string_view> port;      // after the colon that follows the host
};

// Splits an authority into its parts. Unlike SplitHostPort the port is optional; a host
// with a colon must be bracketed. Fails with "invalid authority <quoted text>" on an
// unclosed or misplaced bracket, a bare IPv6 host, or a port that is not all digits.
Result<Authority> ParseAuthority(std::string_view authority);

}  // namespace vek::net
