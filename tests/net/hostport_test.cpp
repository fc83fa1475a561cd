// Host and port texts: listen and remote addresses, URL authorities.
#include "net/hostport.h"

#include <gtest/gtest.h>

namespace vek::net {
namespace {

TEST(HostPort, Split) {
  struct Case {
    std::string_view in, host, port, error;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080", ""},
      {":8080", "", "8080", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {"example.test:", "example.test", "", ""},  // the port is the caller's to check
      {"8080", "", "", "address 8080: missing port in address"},
      {"::1:443", "", "", "address ::1:443: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = SplitHostPort(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(HostPort, PortAndJoin) {
  EXPECT_EQ(ParsePort("0"), 0);
  EXPECT_EQ(ParsePort("65535"), 65535);
  for (std::string_view bad : {"", "65536", "-1", "+80", "80a", "http", "000080"}) {
    EXPECT_FALSE(ParsePort(bad)) << bad;
  }
  EXPECT_EQ(JoinHostPort("::1", 443), "[::1]:443");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("", 8080), ":8080");
}

TEST(HostPort, Authority) {
  struct Case {
    std::string_view in;
    std::string_view host;
    std::optional<std::string_view> port;
  };
  const Case cases[] = {
      {"example.test", "example.test", {}},
      {"example.test:8443", "example.test", "8443"},
      {"host:", "host", ""},  // a colon with nothing after it is an empty port, not none
      {":6379", "", "6379"},
      {"", "", {}},
      {"[2001:db8::1]", "2001:db8::1", {}},
      {"[::1]:6379", "::1", "6379"},
      {"[::1]:", "::1", ""},
      {"[]:80", "", "80"},
      // What host and port hold is the caller's to check.
      {"h:port", "h", "port"},
      {"a]b:80", "a]b", "80"},
      {"[::1]:80:90", "::1", "80:90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = SplitAuthority(c.in);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
  const std::pair<std::string_view, AuthorityFault> faults[] = {
      {"[::1", AuthorityFault::kUnclosedBracket},
      {"[", AuthorityFault::kUnclosedBracket},
      {"[::1]x", AuthorityFault::kTextAfterBracket},
      {"[::1]6379", AuthorityFault::kTextAfterBracket},
      {"::1", AuthorityFault::kBareIPv6},
      {"::1:6379", AuthorityFault::kBareIPv6},
      {"h:1:2", AuthorityFault::kBareIPv6},
  };
  for (auto [in, fault] : faults) {
    auto got = SplitAuthority(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error(), fault) << in;
  }
}

}  // namespace
}  // namespace vek::net
