// Host and port texts as they appear in listen addresses, remote addresses, address lists
// and URL authorities: "host:port", "[2001:db8::1]:443", ":8080" (every interface), and
// "host" with an optional port in a URL. IPv6 literals are written in square brackets
// whenever a port may follow, so that their colons are not taken for the port's. Pure
// functions on text, free of the server's and the client's libraries, so that every module
// splits these texts here: nothing resolves names.
#pragma once

#include <cstdint>
#include <expected>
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

// The host and the port of a URL authority once any userinfo is taken off: "host",
// "host:port", "[2001:db8::1]" or "[2001:db8::1]:443". Splitting only: what the host and
// the port may hold is the caller's to check.
struct HostAndPort {
  std::string_view host;                 // without the brackets of an IPv6 literal
  std::optional<std::string_view> port;  // after the colon that follows the host; may be empty
};

// Why an authority's host and port cannot be told apart. Each caller words its own message.
enum class AuthorityFault {
  kUnclosedBracket,   // "[::1": a "[" with no "]"
  kTextAfterBracket,  // "[::1]x": after the "]" neither the end nor a port's colon
  kBareIPv6,          // "::1:6379": an IPv6 host without its brackets
};

std::expected<HostAndPort, AuthorityFault> SplitAuthority(std::string_view authority);

}  // namespace vek::net
