// Directory-backed receipt store. Writes go to a temporary file in the shard directory that
// is renamed over the entry, so readers and concurrent writers only ever see whole files.
#include "store/filesystem_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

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
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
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

}  // namespace

FilesystemStore::FilesystemStore(std::string base_dir, std::chrono::nanoseconds ttl, NowFunc now)
    : base_dir_(std::move(base_dir)), ttl_(ttl), now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

Result<std::unique_ptr<FilesystemStore>> NewFilesystemStore(std::string_view base_dir,
                                                            std::chrono::nanoseconds ttl,
                                                            FilesystemStore::NowFunc now) {
  std::string dir = cleanPath(base_dir);
  if (auto st = mkdirAll(dir); !st) {
    return FailWrap(text::Cat("store: failed to create base directory ", text::Quote(base_dir)),
                    st.error());
  }
  if (ttl <= std::chrono::nanoseconds::zero()) ttl = kDefaultFileLifetime;
  return std::make_unique<FilesystemStore>(std::move(dir), ttl, std::move(now));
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
  std::string shard = path->substr(0, path->rfind('/'));
  if (auto st = mkdirAll(shard); !st) return FailWrap("store: mkdir", st.error());
  if (auto st = writeFileAtomic(*path, jwt); !st) return FailWrap("store: write", st.error());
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
    struct stat again {};
    if (::stat(path->c_str(), &again) == 0 && again.st_ino == st.st_ino &&
        again.st_dev == st.st_dev && modTime(again) == modTime(st)) {
      ::unlink(path->c_str());
    }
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
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return FailWrap("store: delete", osError("remove", *path, errno));
  }
  return Ok();
}

}  // namespace vek::store
