// The address guard for did:web fetches: DID documents are fetched from hosts that an
// attacker names, so no request may reach loopback, private, link-local or other reserved
// addresses, but those inside the ranges an operator admits for document hosts on a private
// network. The host is checked before the request and again for every connection the HTTP
// client opens; the connection goes only to an address that has just been checked.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vek::resolver {

// An IPv4 or IPv6 address. IPv4 is held in its IPv4-mapped IPv6 form, so that
// ::ffff:a.b.c.d and a.b.c.d are the same address (tested against the IPv4 blocks).
struct IPAddr {
  std::array<std::uint8_t, 16> bytes{};

  bool IsV4() const;  // IPv4 or IPv4-mapped
  std::string String() const;
  bool operator==(const IPAddr&) const = default;
};

// Parses a literal address (dotted IPv4 or IPv6 text, no zone, no brackets).
std::optional<IPAddr> ParseIP(std::string_view text);

struct IPNet {
  IPAddr base;
  int prefix_len = 0;  // within the 32 or 128 bits of the family
  bool v4 = false;
  bool Contains(const IPAddr& ip) const;
};

// The ten refused blocks, in their fixed order.
const std::vector<IPNet>& privateRanges();

bool isPrivateIP(const IPAddr& ip);

// Private ranges an operator lets did:web reach: a comma-separated list of address blocks
// ("10.1.0.0/16", "fd12::/16") or single addresses, blanks around the commas allowed. Each
// must lie inside one of the refused blocks: the list can only reopen what the guard
// closes, never widen past it, so loopback is admitted only by an entry inside a loopback
// block, and the IPv6 unspecified address never. Empty text gives an empty list.
Result<std::vector<IPNet>> ParseAdmittedRanges(std::string_view list);

// Private and not inside any of `admitted`.
bool isRefusedIP(const IPAddr& ip, std::span<const IPNet> admitted);

// What the guard admits and how it reaches the network. `admitted` comes from the
// operator's setting and is empty by default. The other members are test seams, left
// empty in production: then the guard uses the system resolver and connects to the checked
// address itself. Tests may replace the name lookup and say which endpoint stands in for a
// checked address; the checks run either way and only ever on the addresses the lookup
// returned.
struct NetHooks {
  // Private ranges that are not refused (see ParseAdmittedRanges).
  std::vector<IPNet> admitted;
  // Addresses of a host name (IP literals never reach it); unparsable texts are ignored.
  std::function<Result<std::vector<std::string>>(const Context& ctx, std::string_view host)> lookup;
  // Given an address that has just passed the guard and the port, the endpoint to connect to.
  std::function<std::pair<std::string, std::uint16_t>(const IPAddr& checked, std::uint16_t port)>
      connect_to;
  // Connect time-out of one dial.
  std::chrono::milliseconds connect_timeout{5000};
  // Time-out of the look-up that checks a host before the request (a fetch's whole limit).
  std::chrono::milliseconds lookup_timeout{10000};
};

// All addresses of `host` (an IP literal gives itself), bound to ctx.
Result<std::vector<IPAddr>> LookupHost(const Context& ctx, std::string_view host,
                                       const NetHooks& hooks);

// The first address of the host (a "host:port" text uses its host part) that is refused:
// private and not admitted by hooks.admitted; nullopt when there is none. The look-up ends
// with ctx or after hooks.lookup_timeout, whichever comes first.
Result<std::optional<IPAddr>> firstRefusedAddress(const Context& ctx, std::string_view host,
                                                  const NetHooks& hooks);
// True when firstRefusedAddress finds one.
Result<bool> isPrivateHost(const Context& ctx, std::string_view host, const NetHooks& hooks);

// Opens a TCP connection to "host:port" after checking every address of the host against
// the refused blocks less hooks.admitted; returns the connected socket. Connects only to
// the first address.
Result<int> safeDialContext(const Context& ctx, std::string_view address, const NetHooks& hooks);

}  // namespace vek::resolver
