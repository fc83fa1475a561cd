// redis:// URLs and host:port lists: every accepted form and the reason for each refusal.
#include "redis/address.h"

#include <gtest/gtest.h>

namespace vek::redis {
namespace {

TEST(ParseURL, AcceptedForms) {
  struct Case {
    std::string url, host;
    int port;
    std::string user, password;
    std::int64_t db;
  };
  const Case cases[] = {
      {"redis://localhost", "localhost", 6379, "", "", 0},
      {"redis://", "localhost", 6379, "", "", 0},
      {"redis://10.0.0.5:7000", "10.0.0.5", 7000, "", "", 0},
      {"redis://10.0.0.5:7000/", "10.0.0.5", 7000, "", "", 0},
      {"redis://cache.internal/3", "cache.internal", 6379, "", "", 3},
      {"redis://:s3cret@127.0.0.1:6380/15", "127.0.0.1", 6380, "", "s3cret", 15},
      {"redis://alice:p%40ss%3Aw0rd@h:1/0", "h", 1, "alice", "p@ss:w0rd", 0},
      {"redis://alice@h", "h", 6379, "alice", "", 0},
      {"redis://[::1]:6390/2", "::1", 6390, "", "", 2},
      {"redis://[::1]", "::1", 6379, "", "", 0},
      // With sentinels the host is theirs to name: the URL keeps only the login and the
      // database.
      {"redis://:s3cret@/4", "localhost", 6379, "", "s3cret", 4},
  };
  for (const auto& c : cases) {
    auto o = ParseURL(c.url);
    ASSERT_TRUE(o.has_value()) << c.url << ": " << o.error().Text();
    EXPECT_EQ(o->host, c.host) << c.url;
    EXPECT_EQ(o->port, c.port) << c.url;
    EXPECT_EQ(o->username, c.user) << c.url;
    EXPECT_EQ(o->password, c.password) << c.url;
    EXPECT_EQ(o->db, c.db) << c.url;
  }
}

TEST(ParseURL, RefusedForms) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"rediss://h:6380", "TLS (rediss://) is not supported by this build, use redis://"},
      {"http://h:6379", "unsupported scheme \"http\""},
      {"unix:///run/redis.sock", "unsupported scheme \"unix\""},
      {"localhost:6379", "missing scheme, want redis://"},
      {"redis://h:port", "invalid port \"port\""},
      {"redis://h:0", "invalid port \"0\""},
      {"redis://h:70000", "invalid port \"70000\""},
      {"redis://h/db1", "invalid database number \"db1\""},
      {"redis://h/-1", "invalid database number \"-1\""},
      {"redis://h?dial_timeout=1s", "query options and fragments are not supported"},
      {"redis://::1:6379", "IPv6 hosts must be written in brackets"},
      {"redis://[::1:6379", "missing ']' in host"},
      {"redis://:%zz@h", "invalid escape in password"},
  };
  for (const auto& c : cases) {
    auto o = ParseURL(c.url);
    ASSERT_FALSE(o.has_value()) << c.url;
    EXPECT_EQ(o.error().Text(), c.want) << c.url;
  }
}

TEST(ParseAddrList, AcceptedForms) {
  struct Case {
    std::string list;
    std::vector<Endpoint> want;
  };
  const Case cases[] = {
      {"127.0.0.1:26379", {{"127.0.0.1", 26379}}},
      {"127.0.0.1:1,127.0.0.1:2", {{"127.0.0.1", 1}, {"127.0.0.1", 2}}},
      {" sentinel-a:26379 ,\t[::1]:26380", {{"sentinel-a", 26379}, {"::1", 26380}}},
  };
  for (const auto& c : cases) {
    auto got = ParseAddrList(c.list);
    ASSERT_TRUE(got.has_value()) << c.list << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.list;
  }
  EXPECT_EQ((Endpoint{"::1", 26380}).Text(), "[::1]:26380");
  EXPECT_EQ((Endpoint{"127.0.0.1", 1}).Text(), "127.0.0.1:1");
}

TEST(ParseAddrList, RefusedForms) {
  struct Case {
    std::string list, want;
  };
  const Case cases[] = {
      {"", "empty address in list"},
      {"127.0.0.1:1,", "empty address in list"},
      {"127.0.0.1:1,,127.0.0.1:2", "empty address in list"},
      {"127.0.0.1", "invalid address \"127.0.0.1\": missing port"},
      {":26379", "invalid address \":26379\": missing host"},
      {"h:0", "invalid address \"h:0\": invalid port \"0\""},
      {"h:x", "invalid address \"h:x\": invalid port \"x\""},
      {"::1:26379", "invalid address \"::1:26379\": IPv6 hosts must be written in brackets"},
      {"[::1]26379", "invalid address \"[::1]26379\": unexpected text after ']' in host"},
      {"h:1,g:1, h:1", "invalid address \"h:1\": listed twice"},
  };
  for (const auto& c : cases) {
    auto got = ParseAddrList(c.list);
    ASSERT_FALSE(got.has_value()) << c.list;
    EXPECT_EQ(got.error().Text(), c.want) << c.list;
  }
}

}  // namespace
}  // namespace vek::redis
