// A directory-backed receipt store: one file per key in shard directories named by the
// first four digest digits, each file living for a fixed time after its last put.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/store.h"

namespace vek::store {

inline constexpr std::chrono::hours kDefaultFileLifetime{48};

class FilesystemStore final : public Store {
 public:
  using Clock = std::chrono::system_clock;
  using NowFunc = std::function<Clock::time_point()>;

  FilesystemStore(std::string base_dir, std::chrono::nanoseconds ttl, NowFunc now);

  Status Delete(std::string_view key) override;
  Result<std::string> Get(std::string_view key) override;
  Status Put(std::string_view hash, std::string_view jwt) override;

  // The entry file of a key: "sha256:" is optional, then 64 lower-case hex digits and an
  // optional ".jwt" or ".tst" (".jwt" when absent). Anything else is an invalid key.
  Result<std::string> hashPath(std::string_view key) const;

  const std::string& BaseDir() const { return base_dir_; }
  std::chrono::nanoseconds TTL() const { return ttl_; }

 private:
  std::string base_dir_;
  std::chrono::nanoseconds ttl_;
  NowFunc now_;
};

// Creates base_dir and its missing parents (mode 0700). A ttl of zero or less selects
// kDefaultFileLifetime. `now` replaces the wall clock in tests.
Result<std::unique_ptr<FilesystemStore>> NewFilesystemStore(std::string_view base_dir,
                                                            std::chrono::nanoseconds ttl,
                                                            FilesystemStore::NowFunc now = {});

}  // namespace vek::store
