// The chain's rules at their edges: command scope by whole path segments, time bounds when
// one side has no expiry, the validity window's inclusive ends, and hash links compared
// byte for byte. The verifier, vekctl and inspect all answer with these.
#include "receipt/rules.h"

#include <gtest/gtest.h>

#include <optional>

namespace vek::receipt {
namespace {

TEST(RulesTest, CommandWithinTheRootByWholeSegments) {
  struct Case {
    std::string_view root, cmd;
    bool within;
  } cases[] = {
      {"/a/b", "/a/b", true},  {"/a/b", "/a/b/c", true}, {"/a/b", "/a/bc", false},
      {"/a/b", "/a", false},   {"/a/", "/a/", true},     {"/a/", "/a/x", false},
      {"/a/", "/a//x", true},  {"", "", true},           {"", "/anything", true},
      {"", "anything", false}, {"/A", "/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmdIsSubpath(c.root, c.cmd), c.within) << '"' << c.root << "\" / \"" << c.cmd << '"';
  }
}

TEST(RulesTest, TimeBounds) {
  auto receipt = [](std::int64_t nbf, std::optional<std::int64_t> exp) {
    types::DelegationReceipt r;
    r.Nbf = nbf;
    r.Exp = exp;
    return r;
  };
  const auto parent = receipt(100, 200);
  EXPECT_TRUE(StartsWithinParent(receipt(100, 200), parent));
  EXPECT_FALSE(StartsWithinParent(receipt(99, 200), parent));
  EXPECT_TRUE(EndsWithinParent(receipt(100, 200), parent));
  EXPECT_FALSE(EndsWithinParent(receipt(100, 201), parent));
  // Nothing to compare without an expiry on either side.
  EXPECT_TRUE(EndsWithinParent(receipt(100, std::nullopt), parent));
  EXPECT_TRUE(EndsWithinParent(receipt(100, 999), receipt(100, std::nullopt)));

  // Valid from nbf through exp, both seconds included; an exp of 0 is a real expiry.
  EXPECT_TRUE(NotYetValid(parent, 99));
  EXPECT_FALSE(NotYetValid(parent, 100));
  EXPECT_FALSE(ExpiredAt(parent, 200));
  EXPECT_TRUE(ExpiredAt(parent, 201));
  EXPECT_TRUE(ExpiredAt(receipt(0, 0), 1));
  EXPECT_FALSE(ExpiredAt(receipt(0, std::nullopt), INT64_MAX));
}

TEST(RulesTest, HashLinkComparesTheTextExactly) {
  const std::string hash = "sha256:" + std::string(64, 'a');
  types::DelegationReceipt child;
  EXPECT_EQ(CheckHashLink(child, hash), HashLink::Missing);
  EXPECT_TRUE(NamesNoParent(child));
  for (std::string claimed : {std::string(), "sha256:" + std::string(64, 'A'), hash + " "}) {
    child.PrevDRHash = claimed;
    EXPECT_EQ(CheckHashLink(child, hash), HashLink::Mismatch) << claimed;
    EXPECT_FALSE(NamesNoParent(child)) << claimed;  // even an empty one names a parent
  }
  child.PrevDRHash = hash;
  EXPECT_EQ(CheckHashLink(child, hash), HashLink::Holds);
}

}  // namespace
}  // namespace vek::receipt
