// Host and port texts: splitting and joining.
#include "net/hostport.h"

#include <charconv>

#include "base/text.h"

namespace vek::net {

namespace {

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return Fail(text::Cat("address ", hostport, ": ", why));
  };
  const std::size_t last_colon = hostport.rfind(':');
  if (last_colon == std::string_view::npos) return fail("missing port in address");
  HostPort out;
  std::size_t open_from = 0;   // where a '[' would be unexpected
  std::size_t close_from = 0;  // where a ']' would be unexpected
  if (hostport.front() == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != last_colon) {
      // Either "[::1]:80:90" or "[::1]x80".
      return fail(hostport[end + 1] == ':' ? "too many colons in address"
                                           : "missing port in address");
    }
    out.host = hostport.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    out.host = hostport.substr(0, last_colon);
    if (out.host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hostport.find('[', open_from) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (hostport.find(']', close_from) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  out.port = hostport.substr(last_colon + 1);
  return out;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5 || !allDigits(text)) return std::nullopt;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return text::Cat("[", host, "]:", port);
  return text::Cat(host, ":", port);
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  return JoinHostPort(host, std::string_view(std::to_string(port)));
}

std::expected<HostAndPort, AuthorityFault> SplitAuthority(std::string_view authority) {
  HostAndPort out;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(AuthorityFault::kUnclosedBracket);
    out.host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(AuthorityFault::kTextAfterBracket);
      out.port = after.substr(1);
    }
    return out;
  }
  const std::size_t colon = authority.rfind(':');
  out.host = authority.substr(0, colon);
  if (colon == std::string_view::npos) return out;
  if (out.host.find(':') != std::string_view::npos) {
    return std::unexpected(AuthorityFault::kBareIPv6);
  }
  out.port = authority.substr(colon + 1);
  return out;
}

}  // namespace vek::net
