// The local revocation stores: the file format, persistence, the torn last line, and
// write failures from a real file-size limit.
#include "revocation/local_store.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "revocation/test_util.h"

namespace vek::revocation {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using namespace vek::revocation::testing;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

void AppendFile(const std::string& path, std::string_view data) {
  std::FILE* f = std::fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  std::fclose(f);
}

std::shared_ptr<FileBackedRevocationStore> MustOpen(const std::string& path) {
  auto store = OpenFileBackedRevocationStore(path);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().Text());
  return store ? *store : nullptr;
}

// Limits the size of files this process writes, for one scope. SIGXFSZ would end the
// process, so it is ignored meanwhile: the write then fails with EFBIG.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST(LocalRevocationStoreTest, RevokesEveryIndexAndNeverFails) {
  auto store = NewLocalRevocationStore();
  for (std::uint64_t index : {std::uint64_t{0}, std::uint64_t{42}, kMax}) {
    EXPECT_FALSE(store->IsRevoked(index));
    ASSERT_TRUE(store->Revoke(index).has_value());
    ASSERT_TRUE(store->Revoke(index).has_value());
    EXPECT_TRUE(store->IsRevoked(index));
  }
  EXPECT_FALSE(store->IsRevoked(1));
  EXPECT_FALSE(store->IsRevoked(kMax - 1));
}

class FileStoreTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_ / "revoked.txt";
};

TEST_F(FileStoreTest, LoadsTheHandWrittenExampleAndWarnsForEachMalformedLine) {
  // Without its final line feed the last line is read all the same: it is malformed here,
  // so it can never turn into an index.
  for (std::string_view ending : {"\n", ""}) {
    SCOPED_TRACE(ending.empty() ? "no final line feed" : "final line feed");
    WriteFile(path_, std::string("7\n  8  \n\n# revoked by hand\nx9\n-1\n18446744073709551616") +
                         std::string(ending));
    LogCapture logs;
    auto store = MustOpen(path_);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->IsRevoked(7));
    EXPECT_TRUE(store->IsRevoked(8));
    for (std::uint64_t other : {0, 1, 9, 18}) EXPECT_FALSE(store->IsRevoked(other));

    auto warnings = logs.Matching({"\"level\":\"WARN\"", "revocation: skipping malformed line"});
    ASSERT_THAT(warnings, SizeIs(3)) << logs.All();
    EXPECT_THAT(
        warnings[0],
        HasSubstr(R"("line_no":5,"content":"x9","error":"parsing \"x9\": invalid syntax")"));
    EXPECT_THAT(warnings[1], HasSubstr(R"("line_no":6,"content":"-1")"));
    EXPECT_THAT(
        warnings[2],
        HasSubstr(
            R"("line_no":7,"content":"18446744073709551616","error":"parsing \"18446744073709551616\": value out of range")"));
    EXPECT_THAT(warnings[0], HasSubstr("\"path\":\"" + path_ + "\""));
    auto loaded = logs.Matching({"\"level\":\"INFO\"", "revocation store loaded"});
    ASSERT_THAT(loaded, SizeIs(1));
    EXPECT_THAT(loaded[0], HasSubstr("\"revoked_count\":2"));

    // An append after the unterminated malformed line starts a line of its own.
    ASSERT_TRUE(store->Revoke(3).has_value());
    ASSERT_TRUE(store->Close().has_value());
    EXPECT_THAT(ReadFile(path_), ::testing::EndsWith("\n18446744073709551616\n3\n"));
  }
}

TEST_F(FileStoreTest, AcceptsLeadingZerosCarriageReturnsAndTheLargestIndex) {
  WriteFile(path_, "007\r\n18446744073709551615\r\n\t12\t\n");
  auto store = MustOpen(path_);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->IsRevoked(7));
  EXPECT_TRUE(store->IsRevoked(12));
  EXPECT_TRUE(store->IsRevoked(kMax));
}

TEST_F(FileStoreTest, RevokingTwiceWritesTwoLinesAndEveryIndexSurvivesAReopen) {
  {
    auto store = MustOpen(path_);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Revoke(5).has_value());
    ASSERT_TRUE(store->Revoke(5).has_value());
    ASSERT_TRUE(store->Revoke(0).has_value());
    ASSERT_TRUE(store->Revoke(kMax).has_value());
    EXPECT_TRUE(store->IsRevoked(5));
    EXPECT_EQ(ReadFile(path_), "5\n5\n0\n18446744073709551615\n");
    ASSERT_TRUE(store->Close().has_value());
  }
  LogCapture logs;
  auto reopened = MustOpen(path_);
  ASSERT_TRUE(reopened);
  for (std::uint64_t index : {std::uint64_t{5}, std::uint64_t{0}, kMax}) {
    EXPECT_TRUE(reopened->IsRevoked(index)) << index;
  }
  EXPECT_FALSE(reopened->IsRevoked(1));
  EXPECT_THAT(logs.Matching({"revocation store loaded", "\"revoked_count\":3"}), SizeIs(1));
}

TEST_F(FileStoreTest, CreatesFileAndDirectoriesWithExactModesWhateverTheUmask) {
  // A umask that would strip the owner's own bits must not make the store unusable.
  ScopedUmask mask(0377);
  std::string nested = dir_ / "a/b/revoked.txt";
  auto store = MustOpen(nested);
  ASSERT_TRUE(store);
  EXPECT_EQ(ModeOf(dir_ / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir_ / "a/b"), 0700u);
  EXPECT_EQ(ModeOf(nested), 0600u);
  EXPECT_EQ(ReadFile(nested), "");
  ASSERT_TRUE(store->Revoke(1).has_value());
  EXPECT_EQ(ReadFile(nested), "1\n");
}

TEST_F(FileStoreTest, LeavesExistingDirectoriesAndFilesAsTheyAre) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  WriteFile(path_, "4\n");
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  auto store = MustOpen(path_);
  ASSERT_TRUE(store);
  EXPECT_EQ(ModeOf(dir_.path()), 0755u);
  EXPECT_EQ(ModeOf(path_), 0640u);
}

TEST_F(FileStoreTest, OpensAPathWithoutDirectoryInTheCurrentDirectory) {
  char* old_cwd = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  auto store = OpenFileBackedRevocationStore("plain.txt");
  ASSERT_EQ(::chdir(old_cwd), 0);
  std::free(old_cwd);
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  ASSERT_TRUE((*store)->Revoke(9).has_value());
  EXPECT_EQ(ReadFile(dir_ / "plain.txt"), "9\n");
}

TEST_F(FileStoreTest, OpenFailures) {
  WriteFile(dir_ / "file", "");
  std::string long_line(65536, '1');
  WriteFile(dir_ / "long.txt", "1\n" + long_line + "\n");
  WriteFile(dir_ / "fits.txt", std::string(65535, '0') + "\n");
  ::mkdir((dir_ / "adir").c_str(), 0700);

  struct Case {
    std::string path;
    std::string error_prefix;
  } cases[] = {
      {dir_ / "file/sub/revoked.txt", "revocation: create store dir \"" + (dir_ / "file/sub") +
                                          "\": mkdir " + (dir_ / "file") + ": not a directory"},
      {dir_ / "long.txt", "revocation: read store \"" + (dir_ / "long.txt") + "\": line 2"},
      {dir_ / "adir", "revocation: read store \"" + (dir_ / "adir") + "\": read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto store = OpenFileBackedRevocationStore(c.path);
    ASSERT_FALSE(store.has_value());
    EXPECT_THAT(store.error().Text(), ::testing::StartsWith(c.error_prefix));
  }
  // One byte shorter fits the line buffer.
  auto fits = MustOpen(dir_ / "fits.txt");
  ASSERT_TRUE(fits);
  EXPECT_TRUE(fits->IsRevoked(0));
}

TEST_F(FileStoreTest, RevokeAfterCloseFailsAndChangesNothing) {
  auto store = MustOpen(path_);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Revoke(1).has_value());
  ASSERT_TRUE(store->Close().has_value());
  auto st = store->Revoke(5);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("revocation: write index 5: "));
  EXPECT_FALSE(store->IsRevoked(5));
  EXPECT_TRUE(store->IsRevoked(1));
  EXPECT_EQ(ReadFile(path_), "1\n");
  EXPECT_TRUE(store->Close().has_value());
}

// A last line without its line feed, most often an operator's `printf 8 >> file`: it fails
// closed. An index is loaded; anything else is skipped with a warning; nothing is ever
// removed, and the next entry starts a line of its own.
TEST_F(FileStoreTest, UnterminatedLastLineIsReadFailingClosedAndEndedBeforeTheNextEntry) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::uint64_t> loaded;  // besides 1
    bool malformed;                     // warned as a malformed line
  } cases[] = {
      {"index", "1\n8", {8}, false},
      {"index between blanks", "1\n 8 ", {8}, false},
      {"index after CR", "1\n8\r", {8}, false},
      {"largest index", "1\n18446744073709551615", {kMax}, false},
      {"comment", "1\n# note", {}, false},
      {"malformed", "1\nx9", {}, true},
      {"out of range", "1\n18446744073709551616", {}, true},
      {"blanks", "1\n  ", {}, false},
      {"nul bytes", std::string("1\n\0\0", 4), {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, c.content);
    {
      LogCapture logs;
      auto store = MustOpen(path_);
      ASSERT_TRUE(store);
      EXPECT_TRUE(store->IsRevoked(1));
      for (std::uint64_t idx : c.loaded) EXPECT_TRUE(store->IsRevoked(idx)) << idx;
      EXPECT_FALSE(store->IsRevoked(9));
      EXPECT_THAT(logs.Matching({"\"level\":\"WARN\"", "has no line feed", "\"line_no\":2"}),
                  SizeIs(1))
          << logs.All();
      EXPECT_THAT(logs.Matching({"\"level\":\"WARN\"", "skipping malformed line"}),
                  SizeIs(c.malformed ? 1 : 0))
          << logs.All();
      // Opening alone leaves the file untouched.
      EXPECT_EQ(ReadFile(path_), c.content);
      ASSERT_TRUE(store->Revoke(3).has_value());
      EXPECT_EQ(ReadFile(path_), c.content + "\n3\n");
    }
    auto reopened = MustOpen(path_);
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(reopened->IsRevoked(1));
    EXPECT_TRUE(reopened->IsRevoked(3));
    for (std::uint64_t idx : c.loaded) EXPECT_TRUE(reopened->IsRevoked(idx)) << idx;
    for (std::uint64_t wrong : {83, 93, 13, 33}) EXPECT_FALSE(reopened->IsRevoked(wrong)) << wrong;
  }
}

// An operator appends by hand while the service runs: the store's next entry does not run
// into that line, and the line counts from the next start.
TEST_F(FileStoreTest, LineAppendedByHandWhileOpenIsEndedBeforeTheNextEntry) {
  auto store = MustOpen(path_);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Revoke(1).has_value());
  AppendFile(path_, "8");
  ASSERT_TRUE(store->Revoke(3).has_value());
  ASSERT_TRUE(store->Revoke(4).has_value());
  ASSERT_TRUE(store->Close().has_value());
  EXPECT_EQ(ReadFile(path_), "1\n8\n3\n4\n");
  auto reopened = MustOpen(path_);
  ASSERT_TRUE(reopened);
  for (std::uint64_t idx : {1, 8, 3, 4}) EXPECT_TRUE(reopened->IsRevoked(idx)) << idx;
  EXPECT_FALSE(reopened->IsRevoked(83));
}

TEST_F(FileStoreTest, WriteRefusedByTheFileSizeLimit) {
  auto store = MustOpen(path_);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Revoke(1).has_value());  // the file is now 2 bytes long
  {
    ScopedFileSizeLimit limit(2);
    auto st = store->Revoke(9);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "revocation: write index 9: write " + path_ + ": file too large");
    EXPECT_FALSE(store->IsRevoked(9));
  }
  EXPECT_EQ(ReadFile(path_), "1\n");
}

TEST_F(FileStoreTest, WriteCutShortByTheFileSizeLimitLeavesNoTornEntry) {
  auto store = MustOpen(path_);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Revoke(1).has_value());
  {
    // Room for two more bytes: the kernel writes "12" of "12345\n" and then refuses.
    ScopedFileSizeLimit limit(4);
    auto st = store->Revoke(12345);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Text(), HasSubstr("file too large"));
    EXPECT_FALSE(store->IsRevoked(12345));
    EXPECT_FALSE(store->IsRevoked(12));
  }
  EXPECT_EQ(ReadFile(path_), "1\n");
  ASSERT_TRUE(store->Revoke(7).has_value());
  ASSERT_TRUE(store->Close().has_value());
  EXPECT_EQ(ReadFile(path_), "1\n7\n");
  auto reopened = MustOpen(path_);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->IsRevoked(7));
  EXPECT_FALSE(reopened->IsRevoked(12));
  EXPECT_FALSE(reopened->IsRevoked(127));
}

TEST_F(FileStoreTest, ConcurrentRevocationsAllReachTheFile) {
  auto store = MustOpen(path_);
  ASSERT_TRUE(store);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::uint64_t index = static_cast<std::uint64_t>(t * kEach + i);
        ASSERT_TRUE(store->Revoke(index).has_value());
        ASSERT_TRUE(store->IsRevoked(index));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(store->Close().has_value());
  auto reopened = MustOpen(path_);
  ASSERT_TRUE(reopened);
  for (std::uint64_t i = 0; i < kThreads * kEach; ++i) ASSERT_TRUE(reopened->IsRevoked(i)) << i;
  std::string content = ReadFile(path_);
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), kThreads * kEach);
}

}  // namespace
}  // namespace vek::revocation
