// Where Redis servers are and how to log in to them: redis:// URLs and host:port lists.
// Parsing only, no I/O; errors are the bare reason, and callers add their own prefix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vek::redis {

struct Endpoint {
  std::string host;
  int port = 0;

  // "host:port", an IPv6 host in brackets.
  std::string Text() const;
  bool operator==(const Endpoint&) const = default;
};

// What a redis:// URL says. The password never appears in error texts.
struct URLOptions {
  std::string host = "localhost";
  int port = 6379;
  std::string username;
  std::string password;
  std::int64_t db = 0;
};

// Parses redis://[user:password@]host[:port][/db]. User and password may be
// percent-encoded; an IPv6 host goes in brackets. Other schemes, TLS (rediss://)
// included, and query options are refused.
Result<URLOptions> ParseURL(std::string_view url);

// Parses "host:port[,host:port...]"; blanks around an entry are ignored, an IPv6 host goes
// in brackets, the port is required, and no entry may appear twice.
Result<std::vector<Endpoint>> ParseAddrList(std::string_view list);

}  // namespace vek::redis
