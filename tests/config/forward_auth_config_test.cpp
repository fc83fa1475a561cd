// The forward-auth settings: off by default, and a path that would shadow or be shadowed by
// another route is refused at start.
#include <gtest/gtest.h>

#include <map>

#include "config/config.h"

namespace vek::config {
namespace {

Result<Config> LoadWith(std::map<std::string, std::string> vars) {
  return Load([vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

TEST(ForwardAuthConfig, OffByDefault) {
  auto c = LoadWith({});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ForwardAuthPath, "");
  EXPECT_FALSE(c->ForwardAuthBindCmd);
  auto on = LoadWith({{"FORWARD_AUTH_PATH", "/gate/authz"}, {"FORWARD_AUTH_BIND_CMD", "true"}});
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_EQ(on->ForwardAuthPath, "/gate/authz");
  EXPECT_TRUE(on->ForwardAuthBindCmd);
  EXPECT_FALSE(LoadWith({{"FORWARD_AUTH_BIND_CMD", "TRUE"}})->ForwardAuthBindCmd);
}

TEST(ForwardAuthConfig, PathsThatCollideAreRefused) {
  for (std::string bad :
       {"authz", "/", "/authz/", "/a//b", "/a/../b", "/verify", "/healthz", "/mcp", "/mcp/authz",
        "/a2a/x", "/admin", "/admin/revoke", "/a%2fb", "/a b", "/a?b"}) {
    SCOPED_TRACE(bad);
    auto c = LoadWith({{"FORWARD_AUTH_PATH", bad}});
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Text().starts_with("FORWARD_AUTH_PATH: ")) << c.error().Text();
  }
  EXPECT_TRUE(LoadWith({{"FORWARD_AUTH_PATH", "/mcpauth"}}));
  EXPECT_TRUE(LoadWith({{"FORWARD_AUTH_PATH", "/verify2"}}));
}

}  // namespace
}  // namespace vek::config
