// Parsing of the outbound client's URLs: scheme, authority (host and port), and the escapes
// of the parts that are sent as written.
#include "net/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/ascii.h"
#include "base/text.h"

namespace vek::net {

namespace {

bool isSchemeText(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// A byte a host name may hold as it stands: letters, digits, "-._~", the sub-delimiters,
// and UTF-8 of a name not yet in its ASCII form.
bool isHostByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || std::isalnum(b) || std::strchr("-._~!$&'()*+,;=%", c) != nullptr;
}

// The authority (after any user information) taken apart.
struct Authority {
  std::string_view host;  // without brackets
  std::string_view port_text;
  bool bracketed = false;
};

// What is wrong with `authority` as host[:port], or nothing (and its parts).
std::optional<std::string> splitAuthority(std::string_view authority, Authority& out) {
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    out.bracketed = true;
    out.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return text::Cat("invalid port ", text::Quote(after), " after host");
      }
      out.port_text = after.substr(1);
    }
    // An IPv6 address, possibly with a zone ("fe80::1%25eth0").
    std::string address(out.host.substr(0, out.host.find("%25")));
    unsigned char buf[16];
    if (inet_pton(AF_INET6, address.c_str(), buf) != 1) {
      return text::Cat("invalid IPv6 address ", text::Quote(out.host), " in host");
    }
    return std::nullopt;
  }
  const std::size_t colon = authority.rfind(':');
  out.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) out.port_text = authority.substr(colon + 1);
  for (char c : out.host) {
    if (!isHostByte(c)) {
      return text::Cat("invalid character ", text::Quote(std::string_view(&c, 1)), " in host name");
    }
  }
  return std::nullopt;
}

// What is wrong with `port_text` as a port, or nothing (and `port` set from it).
std::optional<std::string> readPort(std::string_view port_text, unsigned long& port) {
  if (port_text.empty()) return std::nullopt;
  bool digits = port_text.size() <= 5;
  for (char c : port_text) digits = digits && c >= '0' && c <= '9';
  port = digits ? std::strtoul(std::string(port_text).c_str(), nullptr, 10) : 0;
  if (!digits || port > 65535) {
    return text::Cat("invalid port ", text::Quote(text::Cat(":", port_text)), " after host");
  }
  return std::nullopt;
}

// What is wrong with `url` as an absolute http or https URL, or nothing (and its parts).
std::optional<std::string> parseURLParts(std::string_view url, URLParts& out) {
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return "invalid control character in URL";
  }
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || !isSchemeText(url.substr(0, sep))) {
    return "missing protocol scheme";
  }
  std::string scheme = ascii::ToLower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") {
    return text::Cat("unsupported protocol scheme ", text::Quote(url.substr(0, sep)));
  }
  std::string_view rest = url.substr(sep + 3);
  const std::size_t path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  const std::string_view tail =
      path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  std::string_view userinfo;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  Authority a;
  if (auto bad = splitAuthority(authority, a)) return bad;
  if (a.host.empty()) return "missing host";
  unsigned long port = scheme == "https" ? 443 : 80;
  if (auto bad = readPort(a.port_text, port)) return bad;
  for (std::string_view part : {userinfo, a.bracketed ? std::string_view() : a.host, tail}) {
    if (std::size_t bad = text::FindBadEscape(part); bad != std::string_view::npos) {
      return text::Cat("invalid URL escape ", text::Quote(part.substr(bad, 3)));
    }
  }
  if (tail.find(' ') != std::string_view::npos) return "invalid character \" \" in URL";

  out.scheme = std::move(scheme);
  out.host = std::string(a.host);
  out.authority = a.bracketed ? text::Cat("[", a.host, "]") : std::string(a.host);
  if (!a.port_text.empty()) out.authority.append(":").append(a.port_text);
  out.port = static_cast<std::uint16_t>(port);
  return std::nullopt;
}

}  // namespace

Result<URLParts> SplitURL(std::string_view url) {
  URLParts out;
  if (auto bad = parseURLParts(url, out)) return Fail(*bad);
  return out;
}

Result<URLParts> ParseURL(std::string_view url) {
  auto parts = SplitURL(url);
  if (!parts) return Fail(text::Cat("parse ", text::Quote(url), ": ", parts.error().Text()));
  return parts;
}

}  // namespace vek::net
