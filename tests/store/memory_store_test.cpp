// The in-memory receipt store: values byte for byte, the default capacity and LRU order.
#include "store/memory_store.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/text.h"

namespace vek::store {
namespace {

TEST(MemoryStoreTest, PutGetReplaceDeleteAndAnyKey) {
  auto s = NewMemoryStore(4);
  ASSERT_TRUE(s);
  auto& store = **s;
  const std::string value("a\0b\nc", 5);
  // The memory store takes any key, including ones the directory store refuses.
  for (std::string key : {"sha256:ABC", "", "x.json", "sha256:0000"}) {
    ASSERT_TRUE(store.Put(key, value));
    auto got = store.Get(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, value);
  }
  ASSERT_TRUE(store.Put("k", "v2"));
  EXPECT_EQ(*store.Get("k"), "v2");
  ASSERT_TRUE(store.Put("k", "v3"));
  EXPECT_EQ(*store.Get("k"), "v3");
  ASSERT_TRUE(store.Delete("k"));
  ASSERT_TRUE(store.Delete("never-there"));
  auto missing = store.Get("k");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  EXPECT_EQ(missing.error().Text(), "store: DR not found");
}

TEST(MemoryStoreTest, DefaultCapacityEvictsLeastRecentlyUsed) {
  for (int capacity : {0, -5}) {
    auto s = NewMemoryStore(capacity);
    ASSERT_TRUE(s);
    auto& store = **s;
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(store.Put("key" + std::to_string(i), "v"));
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(store.Get("key" + std::to_string(i))) << i;
    // key0 is the least recently used again; reading it protects it, so key1 goes instead.
    ASSERT_TRUE(store.Get("key0"));
    ASSERT_TRUE(store.Put("key10000", "v"));
    EXPECT_TRUE(store.Get("key0"));
    EXPECT_TRUE(store.Get("key10000"));
    auto dropped = store.Get("key1");
    ASSERT_FALSE(dropped);
    EXPECT_TRUE(dropped.error().Is(ErrNotFound));
    EXPECT_TRUE(store.Get("key2"));
  }
}

// Putting an entry again, with a new value or the same one, makes it the most recent.
TEST(MemoryStoreTest, PuttingAnEntryAgainMakesItMostRecent) {
  for (std::string again : {"2", "1"}) {
    SCOPED_TRACE(again);
    auto s = NewMemoryStore(2);
    ASSERT_TRUE(s);
    auto& store = **s;
    ASSERT_TRUE(store.Put("a", "1"));
    ASSERT_TRUE(store.Put("b", "1"));
    ASSERT_TRUE(store.Put("a", again));
    ASSERT_TRUE(store.Put("c", "1"));
    EXPECT_FALSE(store.Get("b"));
    EXPECT_EQ(*store.Get("a"), again);
    EXPECT_TRUE(store.Get("c"));
  }
}

// The byte budget binds whatever the entry count: large receipts push out the least
// recently used, and a receipt larger than the whole budget is refused.
TEST(MemoryStoreTest, ByteBudgetEvictsLeastRecentlyUsed) {
  const std::string big(100000, 'r');
  const std::size_t one = MemoryEntryBytes("k0", big);
  auto s = NewMemoryStore(0, static_cast<std::int64_t>(3 * one));
  ASSERT_TRUE(s);
  auto& store = **s;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.Put("k" + std::to_string(i), big));
  ASSERT_TRUE(store.Get("k0"));  // k1 is now the least recently used
  ASSERT_TRUE(store.Put("k3", big));
  EXPECT_FALSE(store.Get("k1"));
  for (std::string k : {"k0", "k2", "k3"}) EXPECT_TRUE(store.Get(k)) << k;
  EXPECT_EQ(store.Bytes(), 3 * one);
  // Many small receipts take the room of one large one.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(store.Put("s" + std::to_string(i), "v"));
  EXPECT_LE(store.Bytes(), 3 * one);
  EXPECT_TRUE(store.Get("s199"));

  auto too_big = store.Put("huge", std::string(3 * one, 'h'));
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().Text().starts_with("store: entry of ")) << too_big.error().Text();
  EXPECT_FALSE(store.Get("huge"));
  EXPECT_TRUE(store.Get("s199"));

  // The default budget is 64 MiB: a thousand 100 kB receipts do not all stay.
  auto d = NewMemoryStore(0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE((*d)->Put("k" + std::to_string(i), big));
  EXPECT_LE((*d)->Bytes(), std::size_t{64} << 20);
  EXPECT_FALSE((*d)->Get("k0"));
  EXPECT_TRUE((*d)->Get("k999"));
}

// Reads reorder the recency list, so concurrent readers must not share it unguarded.
TEST(MemoryStoreTest, ConcurrentReadersAndWriters) {
  auto s = NewMemoryStore(8);
  ASSERT_TRUE(s);
  auto& store = **s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 20000; ++i) {
        std::string key = text::Cat("k", (i * 7 + t) % 16);
        if (i % 3 == 0) {
          (void)store.Put(key, key);
        } else if (auto v = store.Get(key)) {
          EXPECT_EQ(*v, key);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace vek::store
