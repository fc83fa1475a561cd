// A directory-backed receipt store: one file per key in shard directories named by the
// first four digest digits, each file living for a fixed time after its last put.
//
// Bounded on disk: the files and shard directories under the base directory are counted
// in whole 4 KiB blocks, and a put that would take the count past the budget is refused.
// Expired files are swept by the store itself: once when it opens (which also counts what
// an earlier run left), then at most once a minute on a thread of its own, started by a put
// that finds a sweep due, so no request ever waits for one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "store/store.h"

namespace vek::store {

inline constexpr std::chrono::hours kDefaultFileLifetime{48};
inline constexpr std::int64_t kDefaultDirectoryStoreBytes = std::int64_t{1} << 30;
inline constexpr std::chrono::seconds kSweepInterval{60};
// The unit in which files and directories are counted against the budget.
inline constexpr std::uint64_t kDiskBlockBytes = 4096;

class FilesystemStore final : public Store {
 public:
  using Clock = std::chrono::system_clock;
  using NowFunc = std::function<Clock::time_point()>;

  FilesystemStore(std::string base_dir, std::chrono::nanoseconds ttl, NowFunc now,
                  std::uint64_t max_bytes);
  ~FilesystemStore() override;
  FilesystemStore(const FilesystemStore&) = delete;
  FilesystemStore& operator=(const FilesystemStore&) = delete;

  Status Delete(std::string_view key) override;
  Result<std::string> Get(std::string_view key) override;
  // Refused, with nothing written, when the new file would take the store past its budget.
  Status Put(std::string_view hash, std::string_view jwt) override;

  // The entry file of a key: "sha256:" is optional, then 64 lower-case hex digits and an
  // optional ".jwt" or ".tst" (".jwt" when absent). Anything else is an invalid key.
  Result<std::string> hashPath(std::string_view key) const;

  // Walks the tree once: removes expired entry files, stale temporary files and empty
  // shard directories, and counts what stays. The store runs it itself; a call while a
  // sweep is running returns at once.
  void Sweep();
  // Waits until no sweep is due or running (for tests).
  void WaitForSweeps();

  const std::string& BaseDir() const { return base_dir_; }
  std::chrono::nanoseconds TTL() const { return ttl_; }
  std::uint64_t MaxBytes() const { return max_bytes_; }
  // What the store counts as in use: every file and shard directory it holds, in blocks.
  std::uint64_t UsedBytes() const;
  // Sweeps completed since the store opened, the opening one included.
  std::uint64_t Sweeps() const;

 private:
  friend Result<std::unique_ptr<FilesystemStore>> NewFilesystemStore(std::string_view,
                                                                     std::chrono::nanoseconds,
                                                                     NowFunc, std::int64_t);
  void startSweeper();
  void sweeperLoop();
  void scheduleSweepIfDue();
  void release(std::uint64_t bytes);
  std::uint64_t sweepShard(const std::string& shard, Clock::time_point now, bool& emptied);

  std::string base_dir_;
  std::chrono::nanoseconds ttl_;
  NowFunc now_;
  std::uint64_t max_bytes_;

  mutable Mutex mu_;
  std::condition_variable cv_;
  std::uint64_t used_ GUARDED_BY(mu_) = 0;
  std::uint64_t grown_in_sweep_ GUARDED_BY(mu_) = 0;  // reserved while a sweep counts
  bool sweeping_ GUARDED_BY(mu_) = false;
  bool sweep_due_ GUARDED_BY(mu_) = false;
  std::uint64_t sweeps_ GUARDED_BY(mu_) = 0;
  Clock::time_point last_sweep_ GUARDED_BY(mu_){};  // when the last sweep began
  std::atomic<bool> stop_{false};
  std::thread sweeper_;
};

// Creates base_dir and its missing parents (mode 0700) and sweeps it once. A ttl of zero or
// less selects kDefaultFileLifetime, a max_bytes of zero or less kDefaultDirectoryStoreBytes.
// `now` replaces the wall clock in tests.
Result<std::unique_ptr<FilesystemStore>> NewFilesystemStore(std::string_view base_dir,
                                                            std::chrono::nanoseconds ttl,
                                                            FilesystemStore::NowFunc now = {},
                                                            std::int64_t max_bytes = 0);

}  // namespace vek::store
