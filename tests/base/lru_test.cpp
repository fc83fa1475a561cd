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

// Charges bound the cache as the entry count does: least recently used entries make room,
// and an entry charged more than the whole bound is not held.
TEST(LRUCache, ByteBoundEvictsLeastRecentlyUsed) {
  LRUCache<std::string, int> c(100, 10);
  c.Add("a", 1, 4);
  c.Add("b", 2, 4);
  EXPECT_EQ(c.Bytes(), 8u);
  ASSERT_NE(c.Get(std::string_view("a")), nullptr);
  EXPECT_TRUE(c.Add("c", 3, 4));  // 12 > 10: b goes
  EXPECT_EQ(c.Peek(std::string_view("b")), nullptr);
  EXPECT_EQ(c.Bytes(), 8u);
  EXPECT_TRUE(c.Add("a", 9, 9));  // a grows in place; c makes room
  EXPECT_EQ(c.Len(), 1u);
  EXPECT_EQ(c.Bytes(), 9u);
  EXPECT_FALSE(c.Add("a", 5, 11));  // over the whole bound: not held, the old value neither
  EXPECT_EQ(c.Peek(std::string_view("a")), nullptr);
  EXPECT_EQ(c.Bytes(), 0u);
  c.Add("d", 4, 10);
  EXPECT_TRUE(c.Remove(std::string_view("d")));
  EXPECT_EQ(c.Bytes(), 0u);
}

// A key added as known to be absent is held under the same bounds as one added plainly.
TEST(LRUCache, AddAbsentKeepsTheBounds) {
  LRUCache<std::string, int> c(2, 10);
  c.Reserve(1000);
  EXPECT_FALSE(c.AddAbsent("a", 1, 4));
  EXPECT_FALSE(c.AddAbsent("b", 2, 4));
  EXPECT_TRUE(c.AddAbsent("c", 3, 4));  // over both bounds: a goes
  EXPECT_EQ(c.Peek(std::string_view("a")), nullptr);
  EXPECT_EQ(*c.Get(std::string_view("b")), 2);
  EXPECT_FALSE(c.AddAbsent("d", 4, 11));  // over the whole byte bound: not held
  EXPECT_EQ(c.Peek(std::string_view("d")), nullptr);
  EXPECT_EQ(c.Len(), 2u);
  EXPECT_EQ(c.Bytes(), 8u);
}

// A capacity far beyond what memory holds reserves nothing up front.
TEST(LRUCache, HugeCapacityCostsNothingUntilUsed) {
  LRUCache<std::string, int> c(std::size_t{1} << 50);
  for (int i = 0; i < 5000; ++i) c.Add(std::to_string(i), i);
  EXPECT_EQ(c.Len(), 5000u);
  EXPECT_EQ(*c.Peek(std::string_view("0")), 0);
}

}  // namespace
}  // namespace vek
