#include "base/lru.h"

#include <gtest/gtest.h>

namespace vek {
namespace {

TEST(LRUCache, EvictsLeastRecentlyUsed) {
  LRUCache<std::string, int> c(2);
  EXPECT_FALSE(c.Add("a", 1));
  EXPECT_FALSE(c.Add("b", 2));
  ASSERT_NE(c.Get(std::string_view("a")), nullptr);  // a becomes most recent
  EXPECT_TRUE(c.Add("c", 3));                        // drops b
  EXPECT_EQ(c.Peek(std::string_view("b")), nullptr);
  EXPECT_EQ(*c.Peek(std::string_view("a")), 1);
  EXPECT_FALSE(c.Add("a", 10));  // replace, no eviction
  EXPECT_EQ(*c.Get(std::string_view("a")), 10);
  EXPECT_TRUE(c.Add("d", 4));  // drops c (a was used last)
  EXPECT_EQ(c.Peek(std::string_view("c")), nullptr);
  EXPECT_TRUE(c.Remove(std::string_view("a")));
  EXPECT_FALSE(c.Remove(std::string_view("a")));
  EXPECT_EQ(c.Len(), 1u);
}

TEST(LRUCache, PeekDoesNotRefresh) {
  LRUCache<int, int> c(2);
  c.Add(1, 1);
  c.Add(2, 2);
  c.Peek(1);
  c.Add(3, 3);
  EXPECT_EQ(c.Peek(1), nullptr);
}

}  // namespace
}  // namespace vek
