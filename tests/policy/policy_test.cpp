// Evaluate and CheckAttenuation against their exact failure texts, including the number and
// list formats, plus the coverage helpers they rest on.
#include "policy/policy.h"

#include <gtest/gtest.h>

#include <limits>

namespace vek::policy {
namespace {

using types::Policy;

json::Value Num(double d) { return json::Value{d}; }
json::Value Str(std::string s) { return json::Value{std::move(s)}; }
json::Value Bool(bool b) { return json::Value{b}; }
json::Value Null() { return json::Value{}; }

Policy Cost(double max) {
  Policy p;
  p.MaxCostUSD = max;
  return p;
}

struct EvalCase {
  std::string name;
  Policy policy;
  json::Object args;
  std::string want;  // empty: passes
};

TEST(EvaluateTest, Table) {
  Policy no_pii;
  no_pii.PIIAccess = false;
  Policy no_write;
  no_write.WriteAccess = false;
  Policy tools;
  tools.AllowedTools = {"read", "write"};
  Policy res;
  res.AllowedResources = {"/data/*", "s3://bucket/file"};
  Policy slash_star;
  slash_star.AllowedResources = {"/*"};
  Policy star_res;
  star_res.AllowedResources = {"*"};
  Policy classes;
  classes.AllowedDataClasses = {"public", "internal"};
  Policy calls;
  calls.MaxCalls = 0;
  Policy everything = Cost(1);
  everything.PIIAccess = false;
  everything.WriteAccess = false;
  everything.AllowedTools = {"read"};

  const std::vector<EvalCase> cases = {
      {"cost equal to the limit", Cost(5), {{"estimated_cost_usd", Num(5)}}, ""},
      {"one cent over",
       Cost(5),
       {{"estimated_cost_usd", Num(5.01)}},
       "cost limit exceeded: max $5.00, provided $5.01"},
      {"below half a cent shows the same amount",
       Cost(5),
       {{"estimated_cost_usd", Num(5.004)}},
       "cost limit exceeded: max $5.00, provided $5.00"},
      {"%.2f rounds correctly, not half-up on the decimal text",
       Cost(1),
       {{"estimated_cost_usd", Num(1.005)}},
       "cost limit exceeded: max $1.00, provided $1.00"},
      {"large amounts keep every digit",
       Cost(1e6),
       {{"estimated_cost_usd", Num(1e21)}},
       "cost limit exceeded: max $1000000.00, provided $1000000000000000000000.00"},
      {"cost as string",
       Cost(5),
       {{"estimated_cost_usd", Str("1")}},
       "estimated_cost_usd must be a finite non-negative number"},
      {"cost as null",
       Cost(5),
       {{"estimated_cost_usd", Null()}},
       "estimated_cost_usd must be a finite non-negative number"},
      {"cost as boolean",
       Cost(5),
       {{"estimated_cost_usd", Bool(true)}},
       "estimated_cost_usd must be a finite non-negative number"},
      {"cost infinite",
       Cost(5),
       {{"estimated_cost_usd", Num(std::numeric_limits<double>::infinity())}},
       "estimated_cost_usd must be a finite non-negative number"},
      {"cost -3",
       Cost(5),
       {{"estimated_cost_usd", Num(-3)}},
       "estimated_cost_usd must be non-negative, got -3"},
      {"cost -1e6 in exponent form",
       Cost(5),
       {{"estimated_cost_usd", Num(-1e6)}},
       "estimated_cost_usd must be non-negative, got -1e+06"},
      {"cost -0.5",
       Cost(5),
       {{"estimated_cost_usd", Num(-0.5)}},
       "estimated_cost_usd must be non-negative, got -0.5"},
      {"cost -1e-5 in exponent form",
       Cost(5),
       {{"estimated_cost_usd", Num(-0.00001)}},
       "estimated_cost_usd must be non-negative, got -1e-05"},
      {"no max_cost_usd ignores a negative cost", Policy{}, {{"estimated_cost_usd", Num(-3)}}, ""},
      {"pii true denied",
       no_pii,
       {{"pii_access", Bool(true)}},
       "PII access not permitted by this delegation"},
      {"pii as the string true passes", no_pii, {{"pii_access", Str("true")}}, ""},
      {"pii false passes", no_pii, {{"pii_access", Bool(false)}}, ""},
      {"write true denied", no_write, {{"write_access", Bool(true)}}, "write access not permitted"},
      {"write as number passes", no_write, {{"write_access", Num(1)}}, ""},
      {"no tool passes a tool list", tools, {}, ""},
      {"tool listed", tools, {{"tool", Str("write")}}, ""},
      {"tool not a string", tools, {{"tool", Num(1)}}, "tool must be a string"},
      {"tool not listed",
       tools,
       {{"tool", Str("delete")}},
       "tool not permitted: allowed [[read write]], requested \"delete\""},
      {"tool compared case-sensitively",
       tools,
       {{"tool", Str("Read")}},
       "tool not permitted: allowed [[read write]], requested \"Read\""},
      {"resource under a prefix pattern", res, {{"resource_uri", Str("/data/a/b")}}, ""},
      {"pattern covers its own directory", res, {{"resource_uri", Str("/data/")}}, ""},
      {"pattern does not cover the bare name",
       res,
       {{"resource_uri", Str("/data")}},
       "resource not permitted: allowed [[/data/* s3://bucket/file]], requested \"/data\""},
      {"exact resource", res, {{"resource_uri", Str("s3://bucket/file")}}, ""},
      {"resource not a string",
       res,
       {{"resource_uri", Bool(true)}},
       "resource_uri must be a string"},
      {"/* covers every absolute path", slash_star, {{"resource_uri", Str("/x/y")}}, ""},
      {"/* does not cover a relative one",
       slash_star,
       {{"resource_uri", Str("x")}},
       "resource not permitted: allowed [[/*]], requested \"x\""},
      {"* covers everything", star_res, {{"resource_uri", Str("anything")}}, ""},
      {"class listed", classes, {{"data_class", Str("internal")}}, ""},
      {"class not listed, quoted with escapes",
       classes,
       {{"data_class", Str("pii\"\n")}},
       "data class not permitted: allowed [[public internal]], requested \"pii\\\"\\n\""},
      {"class not a string", classes, {{"data_class", Null()}}, "data_class must be a string"},
      {"max_calls alone never fails",
       calls,
       {{"estimated_cost_usd", Num(1e9)}, {"tool", Num(1)}},
       ""},
      {"cost is checked before the rest",
       everything,
       {{"estimated_cost_usd", Num(2)}, {"pii_access", Bool(true)}, {"tool", Str("x")}},
       "cost limit exceeded: max $1.00, provided $2.00"},
      {"pii before write and tool",
       everything,
       {{"pii_access", Bool(true)}, {"write_access", Bool(true)}, {"tool", Str("x")}},
       "PII access not permitted by this delegation"},
      {"unread arguments are ignored", everything, {{"Tool", Str("x")}, {"other", Num(1)}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = Evaluate(c.policy, c.args);
    if (c.want.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().Text();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Text(), c.want);
    }
  }
}

struct AttCase {
  std::string name;
  Policy parent;
  Policy child;
  std::string want;
};

TEST(CheckAttenuationTest, Table) {
  auto tools = [](std::vector<std::string> t) {
    Policy p;
    p.AllowedTools = std::move(t);
    return p;
  };
  auto resources = [](std::vector<std::string> r) {
    Policy p;
    p.AllowedResources = std::move(r);
    return p;
  };
  auto classes = [](std::vector<std::string> c) {
    Policy p;
    p.AllowedDataClasses = std::move(c);
    return p;
  };
  auto calls = [](std::optional<std::uint64_t> n) {
    Policy p;
    p.MaxCalls = n;
    return p;
  };
  auto pii = [](std::optional<bool> b) {
    Policy p;
    p.PIIAccess = b;
    return p;
  };
  auto write = [](std::optional<bool> b) {
    Policy p;
    p.WriteAccess = b;
    return p;
  };
  Policy full = Cost(0.5);
  full.PIIAccess = true;
  full.WriteAccess = true;
  full.MaxCalls = 1000;
  full.AllowedTools = {"*"};
  full.AllowedResources = {"*"};
  full.AllowedDataClasses = {"*"};

  const std::vector<AttCase> cases = {
      {"empty parent admits anything", Policy{}, full, ""},
      {"cost omitted", Cost(10), Policy{},
       "child omits max_cost_usd but parent restricts it to $10.00; child must explicitly "
       "inherit or tighten this limit"},
      {"cost equal", Cost(10), Cost(10), ""},
      {"cost loosened by a cent", Cost(10), Cost(10.01),
       "child loosens max_cost_usd: parent $10.00, child $10.01"},
      {"cost loosened below half a cent", Cost(10), Cost(10.001),
       "child loosens max_cost_usd: parent $10.00, child $10.00"},
      {"pii false, child false", pii(false), pii(false), ""},
      {"pii false, child absent", pii(false), Policy{}, ""},
      {"pii false, child true", pii(false), pii(true),
       "child relaxes pii_access restriction: parent false, child true"},
      {"pii true, child true", pii(true), pii(true), ""},
      {"write false, child true", write(false), write(true),
       "child relaxes write_access restriction: parent false, child true"},
      {"max_calls equal", calls(10), calls(10), ""},
      {"max_calls loosened", calls(10), calls(11), "child loosens max_calls: parent 10, child 11"},
      {"max_calls omitted", calls(10), Policy{},
       "child omits max_calls but parent restricts it to 10; child must explicitly inherit or "
       "tighten this limit"},
      {"max_calls compared unsigned", calls(1), calls(18446744073709551615ull),
       "child loosens max_calls: parent 1, child 18446744073709551615"},
      {"tools narrowed", tools({"read", "write"}), tools({"read"}), ""},
      {"tools widened", tools({"read", "write"}), tools({"read", "delete"}),
       "child adds \"delete\" to allowed_tools not permitted by parent"},
      {"tools omitted", tools({"read", "write"}), Policy{},
       "child omits allowed_tools but parent restricts it; child must explicitly list permitted "
       "tools"},
      {"tools wildcard in child", tools({"read"}), tools({"read", "*"}),
       "child adds wildcard '*' to allowed_tools but parent does not allow all tools"},
      {"first offending tool is reported", tools({"read"}), tools({"x", "*"}),
       "child adds \"x\" to allowed_tools not permitted by parent"},
      {"parent tool wildcard leaves child free", tools({"*"}), Policy{}, ""},
      {"parent wildcard among others", tools({"read", "*"}), tools({"delete"}), ""},
      {"resources omitted", resources({"/data/*"}), Policy{},
       "child omits allowed_resources but parent restricts it; child must explicitly list "
       "permitted resources"},
      {"resource pattern repeated", resources({"/data/*"}), resources({"/data/*"}), ""},
      {"narrower resource pattern rejected", resources({"/data/*"}), resources({"/data/a/*"}),
       "child adds \"/data/a/*\" to allowed_resources not permitted by parent"},
      {"concrete resource under a pattern rejected", resources({"/data/*"}), resources({"/data/a"}),
       "child adds \"/data/a\" to allowed_resources not permitted by parent"},
      {"resources wildcard in child", resources({"/data/*"}), resources({"*"}),
       "child adds wildcard '*' to allowed_resources but parent does not allow all"},
      {"classes omitted", classes({"public"}), Policy{},
       "child omits allowed_data_classes but parent restricts it; child must explicitly list "
       "permitted data classes"},
      {"classes wildcard uses the general text", classes({"public"}), classes({"*"}),
       "child adds \"*\" to allowed_data_classes not permitted by parent"},
      {"classes widened", classes({"public"}), classes({"public", "secret"}),
       "child adds \"secret\" to allowed_data_classes not permitted by parent"},
      {"classes narrowed", classes({"public", "internal"}), classes({"internal"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = CheckAttenuation(c.parent, c.child);
    if (c.want.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().Text();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Text(), c.want);
    }
  }
}

TEST(CheckAttenuationTest, ChecksRunInOrder) {
  Policy parent = Cost(1);
  parent.PIIAccess = false;
  parent.MaxCalls = 1;
  parent.AllowedTools = {"read"};
  Policy child;
  child.PIIAccess = true;
  child.AllowedTools = {"write"};
  auto s = CheckAttenuation(parent, child);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(),
            "child omits max_cost_usd but parent restricts it to $1.00; child must explicitly "
            "inherit or tighten this limit");
  child.MaxCostUSD = 1;
  EXPECT_EQ(CheckAttenuation(parent, child).error().Text(),
            "child relaxes pii_access restriction: parent false, child true");
  child.PIIAccess.reset();
  EXPECT_EQ(CheckAttenuation(parent, child).error().Text(),
            "child omits max_calls but parent restricts it to 1; child must explicitly inherit or "
            "tighten this limit");
  child.MaxCalls = 1;
  EXPECT_EQ(CheckAttenuation(parent, child).error().Text(),
            "child adds \"write\" to allowed_tools not permitted by parent");
}

TEST(HelpersTest, Coverage) {
  const std::vector<std::string> patterns = {"/data/*", "/exact"};
  EXPECT_TRUE(resourceCovered("/data/x", patterns));
  EXPECT_TRUE(resourceCovered("/exact", patterns));
  EXPECT_FALSE(resourceCovered("/exact/more", patterns));
  EXPECT_FALSE(resourceCovered("/dat", patterns));
  // A lone "*" is the wildcard, not a one-character prefix pattern.
  EXPECT_TRUE(resourceCovered("", std::vector<std::string>{"*"}));
  EXPECT_FALSE(resourceCovered("", std::vector<std::string>{}));
  EXPECT_TRUE(toolCovered("t", std::vector<std::string>{"a", "*"}));
  EXPECT_FALSE(classCovered("Public", std::vector<std::string>{"public"}));
  EXPECT_TRUE(hasWildcard(std::vector<std::string>{"a", "*"}));
  EXPECT_FALSE(contains(std::vector<std::string>{"a*"}, "a"));
  EXPECT_EQ(toFloat64(Num(2.5)), 2.5);
  EXPECT_EQ(toFloat64(Num(std::numeric_limits<double>::quiet_NaN())), std::nullopt);
  EXPECT_EQ(toFloat64(Str("2")), std::nullopt);
}

}  // namespace
}  // namespace vek::policy
