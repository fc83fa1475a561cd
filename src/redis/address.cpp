// The URL and address-list parsers.
#include "redis/address.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "net/hostport.h"

namespace vek::redis {

namespace {

Result<std::string> percentDecode(std::string_view s, std::string_view what) {
  std::string out;
  std::size_t bad_at = 0;
  if (!text::PercentDecode(s, out, bad_at)) return Fail(text::Cat("invalid escape in ", what));
  return out;
}

template <class T>
bool parseDecimal(std::string_view s, T& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

Result<int> parsePort(std::string_view port) {
  int out = 0;
  if (!parseDecimal(port, out) || out < 1 || out > 65535) {
    return Fail(text::Cat("invalid port ", text::Quote(port)));
  }
  return out;
}

std::string faultText(net::AuthorityFault fault) {
  switch (fault) {
    case net::AuthorityFault::kUnclosedBracket:
      return "missing ']' in host";
    case net::AuthorityFault::kTextAfterBracket:
      return "unexpected text after ']' in host";
    case net::AuthorityFault::kBareIPv6:
      break;
  }
  return "IPv6 hosts must be written in brackets";
}

// Splits "host[:port]" or "[v6]:port"; the port is empty when absent.
Status splitHostPort(std::string_view authority, std::string_view& host, std::string_view& port) {
  auto split = net::SplitAuthority(authority);
  if (!split) return Fail(faultText(split.error()));
  host = split->host;
  port = split->port.value_or(std::string_view());
  return Ok();
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Endpoint::Text() const { return net::JoinHostPort(host, std::to_string(port)); }

Result<URLOptions> ParseURL(std::string_view url) {
  URLOptions o;
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return Fail("missing scheme, want redis://");
  std::string_view scheme = url.substr(0, colon);
  if (scheme == "rediss")
    return Fail("TLS (rediss://) is not supported by this build, use redis://");
  if (scheme != "redis") return Fail(text::Cat("unsupported scheme ", text::Quote(scheme)));
  std::string_view rest = url.substr(colon + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return Fail("query options and fragments are not supported");
  }

  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path = rest.substr(authority.size());

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::string_view user = userinfo.substr(0, userinfo.find(':'));
    auto u = percentDecode(user, "user name");
    if (!u) return Fail(u.error());
    o.username = std::move(*u);
    if (user.size() < userinfo.size()) {
      auto p = percentDecode(userinfo.substr(user.size() + 1), "password");
      if (!p) return Fail(p.error());
      o.password = std::move(*p);
    }
  }

  std::string_view host, port;
  if (auto st = splitHostPort(authority, host, port); !st) return Fail(st.error());
  if (!host.empty()) o.host = std::string(host);
  if (!port.empty()) {
    auto p = parsePort(port);
    if (!p) return Fail(p.error());
    o.port = *p;
  }

  if (path.size() > 1) {
    std::string_view db = path.substr(1);
    if (!parseDecimal(db, o.db))
      return Fail(text::Cat("invalid database number ", text::Quote(db)));
  }
  return o;
}

Result<std::vector<Endpoint>> ParseAddrList(std::string_view list) {
  std::vector<Endpoint> out;
  for (;;) {
    auto comma = list.find(',');
    std::string_view entry = trimBlanks(list.substr(0, comma));
    auto fail = [&](std::string_view why) {
      return Fail(text::Cat("invalid address ", text::Quote(entry), ": ", why));
    };
    if (entry.empty()) return Fail("empty address in list");
    std::string_view host, port;
    if (auto st = splitHostPort(entry, host, port); !st) return fail(st.error().Text());
    if (host.empty()) return fail("missing host");
    if (port.empty()) return fail("missing port");
    auto p = parsePort(port);
    if (!p) return fail(p.error().Text());
    Endpoint e{std::string(host), *p};
    // Each entry is a sentinel's vote on where the primary is: one listed twice would
    // have two.
    if (std::find(out.begin(), out.end(), e) != out.end()) return fail("listed twice");
    out.push_back(std::move(e));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace vek::redis
