// Argument values: durations, times and the JSON records behind the options.
#include "cli/args.h"

#include <gtest/gtest.h>

#include "cli/inspect.h"

namespace vek::cli {
namespace {

// A bare number counts as seconds, and unit parts are added up, so 1d2h3m4s = 86400 + 7200 + 180 +
// 4 = 93784.
TEST(ParseDuration, AcceptsSecondsAndUnits) {
  struct Case {
    const char* in;
    std::int64_t want;
  } cases[] = {{"90", 90},      {"90s", 90},    {"30m", 1800},      {"1h", 3600},
               {"1h30m", 5400}, {"2d", 172800}, {"1d2h3m4s", 93784}};
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().Text();
    EXPECT_EQ(*d, c.want) << c.in;
  }
}

// These cases refuse zero, negatives, unknown or uppercase units and a trailing number without a
// unit ("1h30"). They also refuse fractions, surrounding blanks, a digit string past 64 bits, and
// 9999999999999999 days, whose product with 86400 overflows int64.
TEST(ParseDuration, RefusesWhatIsNotAPositiveDuration) {
  for (const char* in : {"", "0", "0s", "-5", "5x", "1h30", "h", "1.5h", " 1h", "1h ", "1H",
                         "99999999999999999999", "9999999999999999d"}) {
    EXPECT_FALSE(ParseDuration(in)) << in;
  }
}

// Accepted times are Unix seconds, zero and negatives included, "now" with an optional signed
// offset, or a UTC time ending in Z. The offset must be a positive duration, so "now+0" fails.
// February 30 and month 13 are refused, while February 29 of a leap year is kept.
TEST(ParseTime, Forms) {
  const std::int64_t now = 1700000000;
  struct Case {
    const char* in;
    std::int64_t want;
  } cases[] = {{"1740830400", 1740830400},
               {"0", 0},
               {"-5", -5},
               {"now", now},
               {"now+1h", now + 3600},
               {"now-30m", now - 1800},
               {"2025-03-01T12:00:00Z", 1740830400},
               {"2024-02-29T00:00:00Z", 1709164800}};
  for (const auto& c : cases) {
    auto t = ParseTime(c.in, now);
    ASSERT_TRUE(t) << c.in << ": " << t.error().Text();
    EXPECT_EQ(*t, c.want) << c.in;
  }
  for (const char* in :
       {"", "tomorrow", "now+", "now+0", "now*1h", "2025-02-30T00:00:00Z", "2025-03-01 12:00:00",
        "2025-03-01T12:00:00+01:00", "2025-13-01T00:00:00Z", "1.5"}) {
    EXPECT_FALSE(ParseTime(in, now)) << in;
  }
}

TEST(FormatTime, ReadsBackThroughParseTime) {
  // FormatTime output must parse back to the same second. FormatRelative prints 3540 s ahead as
  // "in 59m", 3*3600 + 12*60 = 11520 s behind as "3h12m ago", and equal times as "now".
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{1740830400}, std::int64_t{4102444799}}) {
    auto back = ParseTime(FormatTime(t), 0);
    ASSERT_TRUE(back) << FormatTime(t);
    EXPECT_EQ(*back, t);
  }
  EXPECT_EQ(FormatRelative(100, 100), "now");
  EXPECT_EQ(FormatRelative(100 + 3540, 100), "in 59m");
  EXPECT_EQ(FormatRelative(100, 100 + 3 * 3600 + 12 * 60), "3h12m ago");
}

// Each decoder prefixes its errors with the argument's name: "policy:", "consent:" or "args:".
TEST(JSONArguments, DecodedByTheServiceRules) {
  auto p = DecodePolicyArg(R"({"max_cost_usd": 2.5, "ALLOWED_TOOLS": ["a"]})");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->MaxCostUSD, 2.5);  // names match under case folding, as in the verifier
  EXPECT_EQ(p->AllowedTools, std::vector<std::string>{"a"});

  auto c = DecodeConsentArg(R"({"method":"click","session_id":"s1"})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Method, "click");
  EXPECT_EQ(c->SessionID, "s1");

  auto m = DecodeRegulatoryArg(R"({"frameworks":["x"],"retention_days":30})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->RetentionDays, 30u);

  auto a = DecodeArgsArg(R"({"tool":"search","n":3})");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->at("n").AsNumber(), 3.0);

  struct Bad {
    std::string (*decode)(std::string_view);
    const char* in;
    const char* error_part;
  };
  // Each captureless lambda returns an empty string on success or the error text on failure, so it
  // converts to the one function-pointer type in Bad.
  auto pol = [](std::string_view s) {
    auto r = DecodePolicyArg(s);
    return r ? std::string() : r.error().Text();
  };
  auto con = [](std::string_view s) {
    auto r = DecodeConsentArg(s);
    return r ? std::string() : r.error().Text();
  };
  auto arg = [](std::string_view s) {
    auto r = DecodeArgsArg(s);
    return r ? std::string() : r.error().Text();
  };
  // A negative max_calls gives a cannot-unmarshal error, and a policy that is an array or null is
  // refused as not an object. The args decoder refuses any text after its first value and refuses
  // empty input.
  Bad bad[] = {
      {pol, R"({"max_calls": -1})", "policy: json: cannot unmarshal"},
      {pol, "[]", "policy: must be a JSON object"},
      {pol, "null", "policy: must be a JSON object"},
      {pol, "{", "policy"},
      {con, R"({"method": 5})", "consent: json: cannot unmarshal"},
      // A second value would otherwise smuggle members into the receipt around it.
      {arg, R"({"a":1}, "iss": "x")", "args"},
      {arg, R"({"a":1} {"b":2})", "args"},
      {arg, "", "args: empty JSON text"},
  };
  for (const auto& b : bad) {
    std::string err = b.decode(b.in);
    EXPECT_NE(err.find(b.error_part), std::string::npos) << b.in << " -> " << err;
  }
}

TEST(PrettyJSON, KeepsOrderAndStrings) {
  // Output is indented two spaces per level with member order kept. Empty {} and [] stay inline,
  // and brackets, commas and colons inside a string are left alone.
  EXPECT_EQ(PrettyJSON(R"({"b":1,"a":{"x":[1,2]},"e":{},"l":[],"s":"{[,:\"]}"})"),
            "{\n  \"b\": 1,\n  \"a\": {\n    \"x\": [\n      1,\n      2\n    ]\n  },\n"
            "  \"e\": {},\n  \"l\": [],\n  \"s\": \"{[,:\\\"]}\"\n}");
  // The second argument is written at the start of every line after the first.
  EXPECT_EQ(PrettyJSON("{\"a\":1}", ">>"), "{\n>>  \"a\": 1\n>>}");
}

}  // namespace
}  // namespace vek::cli
