// The local revocation stores: a set in memory, and the same set backed by an append-only
// file of decimal indices (one per line) that survives restarts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"
#include "base/mutex.h"
#include "revocation/interfaces.h"

namespace vek::revocation {

class LocalRevocationStore final : public LocalStore {
 public:
  bool IsRevoked(std::uint64_t index) const override;
  // Never fails.
  Status Revoke(std::uint64_t index) override;

 private:
  mutable SharedMutex mu_;
  std::unordered_set<std::uint64_t> revoked_ GUARDED_BY(mu_);
};

std::shared_ptr<LocalRevocationStore> NewLocalRevocationStore();

class FileBackedRevocationStore final : public LocalStore {
 public:
  ~FileBackedRevocationStore() override;
  FileBackedRevocationStore(const FileBackedRevocationStore&) = delete;
  FileBackedRevocationStore& operator=(const FileBackedRevocationStore&) = delete;

  bool IsRevoked(std::uint64_t index) const override;
  // Appends the index and its line feed in one write, syncs the file, and only then adds
  // the index to the set, all under the write lock.
  Status Revoke(std::uint64_t index) override;
  // Closes the append handle; later Revoke calls fail. A second Close returns no error.
  Status Close();

  const std::string& path() const { return path_; }

 private:
  friend Result<std::shared_ptr<FileBackedRevocationStore>> OpenFileBackedRevocationStore(
      std::string_view path);
  explicit FileBackedRevocationStore(std::string path) : path_(std::move(path)) {}
  Status loadExisting() REQUIRES(mu_);
  // Makes the file end with a line feed before an append: cuts back a torn entry of our
  // own, then ends an unterminated last line (never removing it).
  Status mendTail() REQUIRES(mu_);

  mutable SharedMutex mu_;
  std::unordered_set<std::uint64_t> revoked_ GUARDED_BY(mu_);
  std::string path_;
  int fd_ GUARDED_BY(mu_) = -1;  // the append handle; -1 after Close
  // The length to cut the file back to when a torn entry of ours could not be cut at once.
  std::optional<std::uint64_t> cut_to_ GUARDED_BY(mu_);
};

// Loads the file at `path` (a missing file is an empty set) and opens it for appending,
// creating it (0600) and its missing parent directories (0700) as needed.
Result<std::shared_ptr<FileBackedRevocationStore>> OpenFileBackedRevocationStore(
    std::string_view path);

}  // namespace vek::revocation
