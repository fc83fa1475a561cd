// The directory receipt store: layout, modes, key rules, lifetime and atomic replacement.
#include "store/filesystem_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace vek::store {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kHash = "sha256:" + kDigest;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void setModTime(const std::string& path, FilesystemStore::Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{ns / 1000000000, ns % 1000000000},
                              {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

FilesystemStore::Clock::time_point modTimeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return FilesystemStore::Clock::time_point(
      std::chrono::duration_cast<FilesystemStore::Clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(FilesystemStoreTest, LayoutBytesAndModesWhateverTheUmask) {
  TempDir tmp;
  UmaskGuard umask(0277);  // would leave 0500/0400 without explicit modes
  std::string base = tmp.path() + "/a/b";
  auto s = NewFilesystemStore(base + "/", 0s);  // the trailing slash does not double
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->BaseDir(), base);
  const std::string value("eyJ\0\xff\n", 6);
  ASSERT_TRUE((*s)->Put(kHash, value));

  std::string file = base + "/0123/" + kDigest + ".jwt";
  EXPECT_EQ(*(*s)->hashPath(kHash), file);
  EXPECT_EQ(readFile(file), value);  // no header, no trailing line feed
  EXPECT_EQ(modeOf(tmp.path() + "/a"), 0700u);
  EXPECT_EQ(modeOf(base), 0700u);
  EXPECT_EQ(modeOf(base + "/0123"), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  auto got = (*s)->Get(kHash);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, value);
  // Only the entry remains in the shard: no temporary files left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(base + "/0123"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(FilesystemStoreTest, KeyAliasesNameOneFileAndTokensSitBeside) {
  TempDir tmp;
  auto s = NewFilesystemStore(tmp.path(), 0s);
  ASSERT_TRUE(s);
  auto& store = **s;
  ASSERT_TRUE(store.Put(kHash, "receipt"));
  ASSERT_TRUE(store.Put(kHash + ".tst", "token"));
  for (const std::string& alias : {kHash, kDigest, kDigest + ".jwt", kHash + ".jwt"}) {
    auto got = store.Get(alias);
    ASSERT_TRUE(got) << alias;
    EXPECT_EQ(*got, "receipt") << alias;
  }
  EXPECT_EQ(*store.Get(kDigest + ".tst"), "token");
  EXPECT_EQ(readFile(tmp.path() + "/0123/" + kDigest + ".tst"), "token");

  ASSERT_TRUE(store.Delete(kDigest));
  EXPECT_TRUE(store.Get(kHash).error().Is(ErrNotFound));
  EXPECT_EQ(*store.Get(kHash + ".tst"), "token");
  EXPECT_TRUE(store.Delete(kHash));  // already gone
}

TEST(FilesystemStoreTest, InvalidKeysAreRefusedQuotedWhole) {
  TempDir tmp;
  auto s = NewFilesystemStore(tmp.path(), 0s);
  ASSERT_TRUE(s);
  std::string upper = kDigest;
  upper[0] = 'A';
  struct Case {
    std::string key;
    std::string quoted;
  };
  const Case cases[] = {
      {"sha256:" + upper, "\"sha256:" + upper + "\""},
      {"sha256:" + kDigest.substr(1), "\"sha256:" + kDigest.substr(1) + "\""},
      {kHash + ".json", "\"" + kHash + ".json\""},
      {kHash + "0", "\"" + kHash + "0\""},
      {kHash + ".tst.jwt", "\"" + kHash + ".tst.jwt\""},
      {kHash + "\n", "\"" + kHash + "\\n\""},
      {"sha256:sha256:" + kDigest, "\"sha256:sha256:" + kDigest + "\""},
      {"SHA256:" + kDigest, "\"SHA256:" + kDigest + "\""},
      {"", "\"\""},
      {"../../etc/passwd", "\"../../etc/passwd\""},
  };
  for (const Case& c : cases) {
    std::string want = "store: invalid key " + c.quoted +
                       ": must be 64 lowercase hex characters with an optional .jwt or .tst "
                       "extension";
    auto put = (*s)->Put(c.key, "v");
    ASSERT_FALSE(put) << c.key;
    EXPECT_EQ(put.error().Text(), want);
    auto get = (*s)->Get(c.key);
    ASSERT_FALSE(get) << c.key;
    EXPECT_EQ(get.error().Text(), want);
    EXPECT_FALSE(get.error().Is(ErrNotFound));
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(FilesystemStoreTest, LifetimeIsMeasuredFromTheLastPut) {
  TempDir tmp;
  // The store's sweeper thread reads the clock too.
  std::atomic<FilesystemStore::Clock::time_point> now = FilesystemStore::Clock::now();
  auto s = NewFilesystemStore(tmp.path(), 0s, [&now] { return now.load(); });
  ASSERT_TRUE(s);
  auto& store = **s;
  EXPECT_EQ(store.TTL(), 48h);
  std::string file = *store.hashPath(kHash);
  ASSERT_TRUE(store.Put(kHash, "v1"));
  auto written = modTimeOf(file);

  now = written + 48h;  // exactly the lifetime: still live
  EXPECT_EQ(*store.Get(kHash), "v1");

  // A second put restarts the lifetime, and replaces the value.
  setModTime(file, written - 47h);
  ASSERT_TRUE(store.Put(kHash, "v2"));
  EXPECT_GE(modTimeOf(file), written);
  now = modTimeOf(file) + 48h;
  EXPECT_EQ(*store.Get(kHash), "v2");

  now = now.load() + 1ns;  // a moment older: gone, and deleted by this Get
  auto expired = store.Get(kHash);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(ErrNotFound));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(FilesystemStoreTest, CustomLifetimeAndNeverReadFilesStay) {
  TempDir tmp;
  std::atomic<FilesystemStore::Clock::time_point> now = FilesystemStore::Clock::now();
  auto s = NewFilesystemStore(tmp.path(), 10s, [&now] { return now.load(); });
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->TTL(), 10s);
  ASSERT_TRUE((*s)->Put(kHash, "v"));
  ASSERT_TRUE((*s)->Put(kHash + ".tst", "t"));
  now = modTimeOf(*(*s)->hashPath(kHash)) + 11s;
  EXPECT_FALSE((*s)->Get(kHash));
  // Within the minute after the last sweep, the expired token that nobody read stays.
  EXPECT_TRUE(std::filesystem::exists(*(*s)->hashPath(kHash + ".tst")));
}

TEST(FilesystemStoreTest, FailuresCarryTheirPrefixes) {
  TempDir tmp;
  std::string blocker = tmp.path() + "/file";
  std::ofstream(blocker) << "x";

  auto bad = NewFilesystemStore(blocker + "/store", 0s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "store: failed to create base directory \"" + blocker +
                                    "/store\": mkdir " + blocker + ": not a directory");

  auto s = NewFilesystemStore(tmp.path(), 0s);
  ASSERT_TRUE(s);
  // A file where the shard directory belongs.
  std::ofstream(tmp.path() + "/0123") << "x";
  auto put = (*s)->Put(kHash, "v");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), "store: mkdir: mkdir " + tmp.path() + "/0123: not a directory");
  auto get = (*s)->Get(kHash);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().Text(),
            "store: stat: stat " + tmp.path() + "/0123/" + kDigest + ".jwt: not a directory");

  // A directory where the entry file belongs.
  std::string other = "ffff" + kDigest.substr(4);
  std::filesystem::create_directories(tmp.path() + "/ffff/" + other + ".jwt");
  auto write = (*s)->Put(other, "v");
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().Text().starts_with("store: write: rename ")) << write.error().Text();
  auto read = (*s)->Get(other);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(),
            "store: read: read " + tmp.path() + "/ffff/" + other + ".jwt: is a directory");
}

// A key in shard 0123 whose digest ends in the number i.
std::string shardKey(int i) {
  std::string n = std::to_string(i);
  return "sha256:0123" + std::string(60 - n.size(), '0') + n;
}

// What the tree holds, counted as the store counts it: whole 4 KiB blocks per file and
// per shard directory.
std::uint64_t blocksOnDisk(const std::string& dir) {
  std::uint64_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::uint64_t size = e.is_directory() ? 4096 : std::max<std::uint64_t>(e.file_size(), 1);
    n += (size + 4095) / 4096 * 4096;
  }
  return n;
}

// Puts past the budget are refused with nothing written; replacing a file with one of the
// same size, and room given back by deletions, keep the store usable at its limit.
TEST(FilesystemStoreTest, PutsPastTheBudgetAreRefused) {
  TempDir tmp;
  auto s = NewFilesystemStore(tmp.path(), 0s, {}, 64 * 1024);
  ASSERT_TRUE(s);
  auto& store = **s;
  EXPECT_EQ(store.MaxBytes(), 64u * 1024);
  const std::string value(10000, 'v');  // three blocks
  // The shard directory and five files: 4 + 5 * 12 KiB, exactly the budget.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store.Put(shardKey(i), value)) << i;
  EXPECT_EQ(store.UsedBytes(), 64u * 1024);
  EXPECT_EQ(blocksOnDisk(tmp.path()), store.UsedBytes());
  auto refused = store.Put(shardKey(5), value);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "store: full: 12288 more bytes would exceed the limit of 65536 bytes (65536 in use)");
  EXPECT_TRUE(store.Get(shardKey(5)).error().Is(ErrNotFound));
  EXPECT_FALSE(store.Put(shardKey(6), "small"));
  EXPECT_TRUE(store.Put(shardKey(0), std::string(12000, 'w')));  // the same blocks again
  EXPECT_TRUE(store.Put(shardKey(1), "shrunk"));                 // gives two blocks back
  EXPECT_TRUE(store.Put(shardKey(6), "small"));
  ASSERT_TRUE(store.Delete(shardKey(2)));
  EXPECT_TRUE(store.Put(shardKey(5), value));
  EXPECT_EQ(blocksOnDisk(tmp.path()), store.UsedBytes());
  EXPECT_LE(store.UsedBytes(), 64u * 1024);

  // The default budget is a gibibyte.
  TempDir other;
  EXPECT_EQ((*NewFilesystemStore(other.path(), 0s))->MaxBytes(), std::uint64_t{1} << 30);
}

// Opening a directory sweeps it: expired entries, stale temporary files and empty shard
// directories go, and what stays (other files included) counts against the budget.
TEST(FilesystemStoreTest, OpeningSweepsAndCountsWhatAnEarlierRunLeft) {
  TempDir tmp;
  const auto now = FilesystemStore::Clock::now();
  const std::string base = tmp.path();
  auto make = [&](const std::string& rel, std::size_t size, FilesystemStore::Clock::time_point t) {
    std::string path = base + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << std::string(size, 'x');
    setModTime(path, t);
    return path;
  };
  const std::string d1 = "abcd" + std::string(60, '1'), d2 = "abcd" + std::string(60, '2');
  std::string expired = make("abcd/" + d1 + ".jwt", 5000, now - 49h);
  std::string expired_token = make("abcd/" + d1 + ".tst", 300, now - 49h);
  std::string live = make("abcd/" + d2 + ".jwt", 5000, now - 47h);
  std::string stale_tmp = make("abcd/" + d2 + ".jwt.tmp-Ab12Cd", 100, now - 1h);
  std::string fresh_tmp = make("abcd/" + d2 + ".tst.tmp-Ef34Gh", 100, now);
  std::string foreign = make("ffff/notes.txt", 100, now - 100h);
  std::string gone_shard = make("eeee/" + std::string(64, 'e') + ".jwt", 10, now - 72h);

  auto s = NewFilesystemStore(base, 0s, [&] { return now; });
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Sweeps(), 1u);
  for (const auto& p : {expired, expired_token, stale_tmp, gone_shard}) {
    EXPECT_FALSE(std::filesystem::exists(p)) << p;
  }
  EXPECT_FALSE(std::filesystem::exists(base + "/eeee"));
  for (const auto& p : {live, fresh_tmp, foreign}) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  // Two shard directories, two blocks for the live entry, one each for the others.
  EXPECT_EQ((*s)->UsedBytes(), 2 * 4096u + 2 * 4096u + 4096u + 4096u);
  EXPECT_EQ((*s)->UsedBytes(), blocksOnDisk(base));
}

// While running, the store sweeps at most once a minute, started by a put and done on its
// own thread: an expired file that nobody reads goes within a minute of its expiry.
TEST(FilesystemStoreTest, SweepsAtMostOnceAMinuteWhileRunning) {
  TempDir tmp;
  std::mutex mu;
  auto now = FilesystemStore::Clock::now();
  auto clock = [&] {
    std::lock_guard lock(mu);
    return now;
  };
  auto advance = [&](std::chrono::seconds d) {
    std::lock_guard lock(mu);
    now += d;
  };
  auto s = NewFilesystemStore(tmp.path(), 100s, clock);
  ASSERT_TRUE(s);
  auto& store = **s;
  ASSERT_TRUE(store.Put(shardKey(1), "old"));
  const std::string old_file = *store.hashPath(shardKey(1));
  setModTime(old_file, clock() - 200s);

  advance(30s);
  ASSERT_TRUE(store.Put(shardKey(2), "new"));
  store.WaitForSweeps();
  EXPECT_EQ(store.Sweeps(), 1u);  // the opening one only
  EXPECT_TRUE(std::filesystem::exists(old_file));

  advance(31s);
  ASSERT_TRUE(store.Put(shardKey(3), "new"));
  store.WaitForSweeps();
  EXPECT_EQ(store.Sweeps(), 2u);
  EXPECT_FALSE(std::filesystem::exists(old_file));
  EXPECT_TRUE(std::filesystem::exists(*store.hashPath(shardKey(3))));
  // A put racing the walk may be counted twice until the next sweep, never not at all.
  EXPECT_GE(store.UsedBytes(), blocksOnDisk(tmp.path()));
  ASSERT_TRUE(store.Put(shardKey(4), "new"));
  store.WaitForSweeps();
  EXPECT_EQ(store.Sweeps(), 2u);
}

// Readers racing a writer that alternates two values of different sizes see one of them
// whole, never a mixture or a prefix.
TEST(FilesystemStoreTest, ConcurrentReadersNeverSeeAPartialFile) {
  TempDir tmp;
  auto s = NewFilesystemStore(tmp.path(), 0s);
  ASSERT_TRUE(s);
  auto& store = **s;
  const std::string a(300000, 'a');
  const std::string b(150000, 'b');
  ASSERT_TRUE(store.Put(kHash, a));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      auto v = store.Get(kHash);
      if (!v || (*v != a && *v != b)) ++bad;
    }
  });
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(store.Put(kHash, i % 2 ? a : b));
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace vek::store
