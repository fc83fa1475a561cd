// Directory-backed receipt store. Writes go to a temporary file in the shard directory that
// is renamed over the entry, so readers and concurrent writers only ever see whole files.
//
// The disk budget is kept as a running count: a put reserves its file's blocks before it
// writes (less those of the file it replaces), removals give theirs back, and every sweep
// recounts the tree. Counting errs high, never low: what a sweep cannot place (a put racing
// its walk) is counted twice until the next one.
#include "store/filesystem_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/ascii.h"
#include "base/text.h"

namespace vek::store {
namespace {

constexpr std::string_view kHashPrefix = "sha256:";
constexpr std::size_t kDigestLen = 64;
constexpr std::size_t kShardLen = 4;
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = ascii::ToLower(s[0]);
  return s;
}

Error osError(std::string_view op, std::string_view path, int err) {
  return Error(text::Cat(op, " ", path, ": ", errnoText(err)));
}

// Lexical clean: repeated and trailing slashes, "." and ".." resolved where possible.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "";
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return text::Cat(dir, name);
  return text::Cat(dir, "/", name);
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Creates dir and its missing parents. Directories created here get exactly kDirMode
// whatever the umask; existing ones are left as they are.
Status mkdirAll(const std::string& dir) {
  if (dir.empty()) return Fail(osError("mkdir", dir, ENOENT));
  std::vector<std::string> prefixes;
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') prefixes.push_back(dir.substr(0, i));
  }
  for (const std::string& p : prefixes) {
    if (::mkdir(p.c_str(), kDirMode) == 0) {
      if (::chmod(p.c_str(), kDirMode) != 0) return Fail(osError("chmod", p, errno));
      continue;
    }
    int err = errno;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Fail(osError("mkdir", p, ENOTDIR));
    }
    return Fail(osError("mkdir", p, err));
  }
  return Ok();
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(osError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Writes data to a fresh temporary file beside path and renames it over path.
Status writeFileAtomic(const std::string& path, std::string_view data) {
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(osError("open", tmpl, errno));
  Status st = writeAll(fd, data, tmpl);
  if (st && ::fchmod(fd, kFileMode) != 0) st = Fail(osError("chmod", tmpl, errno));
  if (::close(fd) != 0 && st) st = Fail(osError("close", tmpl, errno));
  if (st && ::rename(tmpl.c_str(), path.c_str()) != 0) {
    st = Fail(osError("rename", path, errno));
  }
  if (!st) ::unlink(tmpl.c_str());
  return st;
}

FilesystemStore::Clock::time_point modTime(const struct stat& st) {
  return FilesystemStore::Clock::time_point(
      std::chrono::duration_cast<FilesystemStore::Clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// A temporary file this old was left by a write that never finished (a crash).
constexpr std::chrono::minutes kStaleTemporary{10};

// What a file of `size` bytes is counted as: whole blocks, at least one.
std::uint64_t blocksFor(std::uint64_t size) {
  if (size == 0) size = 1;
  return (size + kDiskBlockBytes - 1) / kDiskBlockBytes * kDiskBlockBytes;
}

bool isShardName(std::string_view name) {
  if (name.size() != kShardLen) return false;
  for (char c : name) {
    if (!isLowerHex(c)) return false;
  }
  return true;
}

// An entry file (64 digits and ".jwt" or ".tst") or a temporary file of a write.
enum class FileKind { entry, temporary, other };
FileKind kindOf(std::string_view name) {
  if (name.size() == kDigestLen + 4 &&
      (name.substr(kDigestLen) == ".jwt" || name.substr(kDigestLen) == ".tst")) {
    bool hex = true;
    for (std::size_t i = 0; hex && i < kDigestLen; ++i) hex = isLowerHex(name[i]);
    if (hex) return FileKind::entry;
  }
  if (name.find(".tmp-") != std::string_view::npos) return FileKind::temporary;
  return FileKind::other;
}

// Removes `path` if it is still the very file that `st` described: a put that replaced it
// meanwhile is kept. True when removed.
bool removeIfUnchanged(const std::string& path, const struct stat& st) {
  struct stat again {};
  if (::lstat(path.c_str(), &again) != 0 || again.st_ino != st.st_ino ||
      again.st_dev != st.st_dev || modTime(again) != modTime(st)) {
    return false;
  }
  return ::unlink(path.c_str()) == 0;
}

// The names in a directory (without "." and ".."); empty when it cannot be read.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// Creates a shard directory; `created` tells whether this call made it.
Status makeShard(const std::string& shard, bool& created) {
  created = false;
  if (::mkdir(shard.c_str(), kDirMode) == 0) {
    created = true;
    if (::chmod(shard.c_str(), kDirMode) != 0) return Fail(osError("chmod", shard, errno));
    return Ok();
  }
  // Already there, or something in the way: the full walk tells which, in its own words.
  return mkdirAll(shard);
}

}  // namespace

FilesystemStore::FilesystemStore(std::string base_dir, std::chrono::nanoseconds ttl, NowFunc now,
                                 std::uint64_t max_bytes)
    : base_dir_(std::move(base_dir)), ttl_(ttl), now_(std::move(now)), max_bytes_(max_bytes) {
  if (!now_) now_ = [] { return Clock::now(); };
}

FilesystemStore::~FilesystemStore() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

Result<std::unique_ptr<FilesystemStore>> NewFilesystemStore(std::string_view base_dir,
                                                            std::chrono::nanoseconds ttl,
                                                            FilesystemStore::NowFunc now,
                                                            std::int64_t max_bytes) {
  std::string dir = cleanPath(base_dir);
  if (auto st = mkdirAll(dir); !st) {
    return FailWrap(text::Cat("store: failed to create base directory ", text::Quote(base_dir)),
                    st.error());
  }
  if (ttl <= std::chrono::nanoseconds::zero()) ttl = kDefaultFileLifetime;
  if (max_bytes <= 0) max_bytes = kDefaultDirectoryStoreBytes;
  auto store = std::make_unique<FilesystemStore>(std::move(dir), ttl, std::move(now),
                                                 static_cast<std::uint64_t>(max_bytes));
  // What an earlier run left counts from the start.
  store->Sweep();
  store->startSweeper();
  return store;
}

void FilesystemStore::startSweeper() {
  sweeper_ = std::thread([this] { sweeperLoop(); });
}

void FilesystemStore::sweeperLoop() {
  MutexLock lock(mu_);
  for (;;) {
    lock.Wait(cv_, [&]() REQUIRES(mu_) { return stop_ || sweep_due_; });
    if (stop_) return;
    lock.Unlock();
    Sweep();
    lock.Lock();
    sweep_due_ = false;
    cv_.notify_all();
  }
}

void FilesystemStore::scheduleSweepIfDue() {
  const Clock::time_point now = now_();
  {
    MutexLock lock(mu_);
    if (sweep_due_ || sweeping_) return;
    // A clock that stepped back also makes one due, so that it cannot postpone sweeps.
    if (now - last_sweep_ < kSweepInterval && now >= last_sweep_) return;
    sweep_due_ = true;
  }
  cv_.notify_all();
}

void FilesystemStore::WaitForSweeps() {
  MutexLock lock(mu_);
  lock.Wait(cv_, [&]() REQUIRES(mu_) { return stop_ || (!sweep_due_ && !sweeping_); });
}

std::uint64_t FilesystemStore::UsedBytes() const {
  MutexLock lock(mu_);
  return used_;
}

std::uint64_t FilesystemStore::Sweeps() const {
  MutexLock lock(mu_);
  return sweeps_;
}

void FilesystemStore::release(std::uint64_t bytes) {
  MutexLock lock(mu_);
  used_ -= std::min(used_, bytes);
}

std::uint64_t FilesystemStore::sweepShard(const std::string& shard, Clock::time_point now,
                                          bool& emptied) {
  std::uint64_t kept = 0;
  std::size_t left = 0;
  for (const std::string& name : listDir(shard)) {
    if (stop_) return kept;
    std::string path = joinPath(shard, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // removed meanwhile
    if (S_ISREG(st.st_mode)) {
      FileKind kind = kindOf(name);
      auto age = now - modTime(st);
      bool expired = (kind == FileKind::entry && age > ttl_) ||
                     (kind == FileKind::temporary && age > kStaleTemporary);
      if (expired && removeIfUnchanged(path, st)) continue;
    }
    kept += blocksFor(static_cast<std::uint64_t>(st.st_size));
    ++left;
  }
  // A put may create an entry between the listing and this: then the directory stays.
  emptied = left == 0 && ::rmdir(shard.c_str()) == 0;
  return kept;
}

void FilesystemStore::Sweep() {
  {
    MutexLock lock(mu_);
    if (sweeping_) return;
    sweeping_ = true;
    grown_in_sweep_ = 0;
    last_sweep_ = now_();
  }
  const Clock::time_point now = now_();
  std::uint64_t total = 0;
  for (const std::string& name : listDir(base_dir_)) {
    if (stop_) break;
    std::string path = joinPath(base_dir_, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) && isShardName(name)) {
      bool emptied = false;
      total += sweepShard(path, now, emptied);
      if (emptied) continue;
    }
    // Whatever else lies in the directory takes room on the same disk: it counts.
    total += blocksFor(static_cast<std::uint64_t>(st.st_size));
  }
  {
    MutexLock lock(mu_);
    // An interrupted walk counted too little: the running count stays then.
    if (!stop_) used_ = total + grown_in_sweep_;
    sweeping_ = false;
    ++sweeps_;
  }
  cv_.notify_all();
}

Result<std::string> FilesystemStore::hashPath(std::string_view key) const {
  std::string_view rest = key;
  if (rest.starts_with(kHashPrefix)) rest.remove_prefix(kHashPrefix.size());
  bool valid = rest.size() >= kDigestLen;
  for (std::size_t i = 0; valid && i < kDigestLen; ++i) valid = isLowerHex(rest[i]);
  std::string_view ext = valid ? rest.substr(kDigestLen) : std::string_view();
  if (valid && !ext.empty() && ext != ".jwt" && ext != ".tst") valid = false;
  if (!valid) {
    return Fail(text::Cat("store: invalid key ", text::Quote(key),
                          ": must be 64 lowercase hex characters with an optional .jwt or .tst "
                          "extension"));
  }
  std::string_view digest = rest.substr(0, kDigestLen);
  std::string shard = joinPath(base_dir_, digest.substr(0, kShardLen));
  return joinPath(shard, text::Cat(digest, ext.empty() ? ".jwt" : ext));
}

Status FilesystemStore::Put(std::string_view hash, std::string_view jwt) {
  auto path = hashPath(hash);
  if (!path) return Fail(path.error());
  scheduleSweepIfDue();
  const std::string shard = path->substr(0, path->rfind('/'));

  // Reserve the blocks of the new file (less those of the file it replaces) and of a new
  // shard directory before anything is created: refused puts leave nothing behind.
  struct stat st {};
  const bool new_shard = ::stat(shard.c_str(), &st) != 0 && errno == ENOENT;
  std::uint64_t replaced = 0;
  if (!new_shard && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    replaced = blocksFor(static_cast<std::uint64_t>(st.st_size));
  }
  const std::uint64_t charge = blocksFor(jwt.size());
  const std::uint64_t dir = new_shard ? kDiskBlockBytes : 0;
  const std::uint64_t more = (charge > replaced ? charge - replaced : 0) + dir;
  {
    MutexLock lock(mu_);
    if (more > 0 && (more > max_bytes_ || used_ > max_bytes_ - more)) {
      return Fail(text::Cat("store: full: ", more, " more bytes would exceed the limit of ",
                            max_bytes_, " bytes (", used_, " in use)"));
    }
    used_ += more;
    if (sweeping_) grown_in_sweep_ += more;
  }
  std::uint64_t reserved = more;
  Status written = Ok();
  // A sweep may remove the shard directory the moment it is empty: then once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool created = false;
    if (auto made = makeShard(shard, created); !made) {
      release(reserved);
      return FailWrap("store: mkdir", made.error());
    }
    if (created && dir == 0) {
      MutexLock lock(mu_);
      used_ += kDiskBlockBytes;
      if (sweeping_) grown_in_sweep_ += kDiskBlockBytes;
    } else if (!created && dir > 0 && attempt == 0) {
      release(dir);  // another put made it first
      reserved -= dir;
    }
    written = writeFileAtomic(*path, jwt);
    if (written || ::stat(shard.c_str(), &st) == 0) break;
  }
  if (!written) {
    release(reserved);
    return FailWrap("store: write", written.error());
  }
  if (replaced > charge) release(replaced - charge);
  return Ok();
}

Result<std::string> FilesystemStore::Get(std::string_view key) {
  auto path = hashPath(key);
  if (!path) return Fail(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(ErrNotFound);
    return FailWrap("store: stat", osError("stat", *path, errno));
  }
  if (now_() - modTime(st) > ttl_) {
    // Remove only the file judged expired: a put that replaced it meanwhile is kept.
    if (removeIfUnchanged(*path, st)) release(blocksFor(static_cast<std::uint64_t>(st.st_size)));
    return Fail(ErrNotFound);
  }
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Removed since the stat (an expiry seen by a concurrent Get, a Delete).
    if (errno == ENOENT) return Fail(ErrNotFound);
    return FailWrap("store: read", osError("open", *path, errno));
  }
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return FailWrap("store: read", osError("read", *path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status FilesystemStore::Delete(std::string_view key) {
  auto path = hashPath(key);
  if (!path) return Fail(path.error());
  struct stat st {};
  bool had = ::lstat(path->c_str(), &st) == 0;
  if (::unlink(path->c_str()) != 0) {
    if (errno == ENOENT) return Ok();
    return FailWrap("store: delete", osError("remove", *path, errno));
  }
  if (had) release(blocksFor(static_cast<std::uint64_t>(st.st_size)));
  return Ok();
}

}  // namespace vek::store
