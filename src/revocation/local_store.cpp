// The in-memory and the file-backed local revocation stores.
//
// The file is append-only: each Revoke writes "<index>\n" in one write and syncs it before
// the index joins the set, so an index answered as revoked is on disk. A last line without
// its line feed is the one hazard of the format: appending after it would merge two lines
// into a wrong index. Such a line is most often an operator's own `printf 8 >> file`, so it
// is read like any other line and fails closed: one that reads as an index is loaded, one
// that does not is skipped with a warning, and neither is ever removed. Before each append
// the store looks at the file's last byte and ends an unterminated line first, whether it
// was there at start or appended by hand since. Only a write of our own that fails part-way
// is cut back, before its failure is reported: the index was never revoked.
#include "revocation/local_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "base/ascii.h"
#include "base/log.h"
#include "base/text.h"

namespace vek::revocation {
namespace {

constexpr std::size_t kMaxLineBytes = 65536;

// "op path: reason", the reason in lower case like the rest of our messages.
Error sysError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  const bool acronym = reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z';
  if (!reason.empty() && !acronym) reason[0] = ascii::ToLower(reason[0]);
  return Error(text::Cat(op, " ", path, ": ", reason));
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Digits only (leading zeros allowed), at most 18446744073709551615.
Result<std::uint64_t> parseIndex(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return Fail(text::Cat("parsing ", text::Quote(s), ": invalid syntax"));
  }
  std::uint64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    return Fail(text::Cat("parsing ", text::Quote(s), ": value out of range"));
  }
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    return Fail(text::Cat("parsing ", text::Quote(s), ": invalid syntax"));
  }
  return v;
}

// The directory part of a path: "." when there is none, "/" for a file in the root.
std::string dirOf(std::string_view path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

// Creates `dir` and its missing parents with mode 0700 exactly, whatever the umask; an
// existing directory is left as it is.
Status mkdirAll(const std::string& dir) {
  std::size_t pos = 0;
  while (pos < dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    std::string prefix = dir.substr(0, next);
    pos = next + 1;
    if (prefix.empty()) continue;  // the root
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(sysError("mkdir", prefix, ENOTDIR));
      continue;
    }
    if (errno != ENOENT) return Fail(sysError("stat", prefix, errno));
    if (::mkdir(prefix.c_str(), 0700) != 0) {
      int err = errno;
      if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return Fail(sysError("mkdir", prefix, err));
    }
    if (::chmod(prefix.c_str(), 0700) != 0) return Fail(sysError("chmod", prefix, errno));
  }
  return Ok();
}

// Writes all of `data`; `written` tells how much got out before a failure.
Status writeAll(int fd, std::string_view data, const std::string& path, std::size_t& written) {
  written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("write", path, errno));
    }
    if (n == 0) return Fail(text::Cat("write ", path, ": short write"));
    written += static_cast<std::size_t>(n);
  }
  return Ok();
}

Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("open", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(sysError("sync", dir, err));
  return Ok();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// In memory.

std::shared_ptr<LocalRevocationStore> NewLocalRevocationStore() {
  return std::make_shared<LocalRevocationStore>();
}

bool LocalRevocationStore::IsRevoked(std::uint64_t index) const {
  ReaderLock lock(mu_);
  return revoked_.contains(index);
}

Status LocalRevocationStore::Revoke(std::uint64_t index) {
  WriterLock lock(mu_);
  revoked_.insert(index);
  return Ok();
}

// ---------------------------------------------------------------------------------------
// File-backed.

Result<std::shared_ptr<FileBackedRevocationStore>> OpenFileBackedRevocationStore(
    std::string_view path) {
  std::string dir = dirOf(path);
  if (dir != "." && !dir.empty()) {
    if (auto st = mkdirAll(dir); !st) {
      return FailWrap(text::Cat("revocation: create store dir ", text::Quote(dir)), st.error());
    }
  }

  std::shared_ptr<FileBackedRevocationStore> store(
      new FileBackedRevocationStore(std::string(path)));
  {
    // Not shared yet: the lock only tells the analysis what loading writes.
    WriterLock lock(store->mu_);
    if (auto st = store->loadExisting(); !st) return Fail(st.error());
  }

  const std::string& p = store->path_;
  auto openFailed = [&](Error e) {
    return FailWrap(text::Cat("revocation: open append handle ", text::Quote(p)), e);
  };
  // Read access too: an append first looks at the file's last byte.
  bool created = true;
  int fd = ::open(p.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(p.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return openFailed(sysError("open", p, errno));
  {
    WriterLock lock(store->mu_);
    store->fd_ = fd;  // closed by the store's destructor on the ways out below
  }
  if (created) {
    // The umask must not widen or narrow the file's mode; the directory entry is synced so
    // that the first synced revocation cannot be lost with the file itself.
    if (::fchmod(fd, 0600) != 0) return openFailed(sysError("chmod", p, errno));
    if (auto st = syncDir(dir.empty() ? "." : dir); !st) return openFailed(st.error());
  }

  std::size_t count = 0;
  {
    ReaderLock lock(store->mu_);
    count = store->revoked_.size();
  }
  log::Info("revocation store loaded", {{"path", p}, {"revoked_count", count}});
  return store;
}

FileBackedRevocationStore::~FileBackedRevocationStore() {
  if (fd_ >= 0) ::close(fd_);
}

Status FileBackedRevocationStore::loadExisting() {
  auto fail = [&](Error e) {
    return FailWrap(text::Cat("revocation: read store ", text::Quote(path_)), e);
  };
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    return FailWrap(text::Cat("revocation: open existing store ", text::Quote(path_)),
                    sysError("open", path_, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::uint64_t line_no = 0;
  std::string line;
  line.reserve(4096);
  std::string buf(64 * 1024, '\0');

  auto handleLine = [&](std::string_view raw, bool terminated) REQUIRES(mu_) {
    ++line_no;
    std::string_view s = trimSpace(raw);
    if (!terminated) {
      // Read like any other line; the next append ends it first (see mendTail).
      log::Warn(
          "revocation: last line in store has no line feed, one is added before the "
          "next entry",
          {{"path", path_}, {"line_no", line_no}, {"content", s}});
    }
    if (s.empty() || s.front() == '#') return;
    auto v = parseIndex(s);
    if (!v) {
      log::Warn(
          "revocation: skipping malformed line in store",
          {{"path", path_}, {"line_no", line_no}, {"content", s}, {"error", v.error().Text()}});
      return;
    }
    revoked_.insert(*v);
  };

  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", path_, errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto lf = chunk.find('\n');
      std::string_view part = chunk.substr(0, lf);
      if (line.size() + part.size() >= kMaxLineBytes) {
        return fail(Error(text::Cat("line ", line_no + 1, " is too long")));
      }
      if (lf == std::string_view::npos) {
        line.append(part);
        break;
      }
      if (line.empty()) {
        handleLine(part, true);
      } else {
        line.append(part);
        handleLine(line, true);
        line.clear();
      }
      chunk.remove_prefix(lf + 1);
    }
  }
  if (!line.empty()) handleLine(line, false);
  return Ok();
}

Status FileBackedRevocationStore::mendTail() {
  if (cut_to_) {
    if (::ftruncate(fd_, static_cast<off_t>(*cut_to_)) != 0) {
      return Fail(sysError("truncate", path_, errno));
    }
    cut_to_.reset();
  }
  struct stat sb {};
  if (::fstat(fd_, &sb) != 0) return Fail(sysError("stat", path_, errno));
  if (sb.st_size == 0) return Ok();
  char last = '\n';
  for (;;) {
    ssize_t n = ::pread(fd_, &last, 1, sb.st_size - 1);
    if (n >= 0) break;
    if (errno != EINTR) return Fail(sysError("read", path_, errno));
  }
  if (last == '\n') return Ok();
  std::size_t written = 0;
  return writeAll(fd_, "\n", path_, written);
}

bool FileBackedRevocationStore::IsRevoked(std::uint64_t index) const {
  ReaderLock lock(mu_);
  return revoked_.contains(index);
}

Status FileBackedRevocationStore::Revoke(std::uint64_t index) {
  WriterLock lock(mu_);
  auto writeFailed = [&](const Error& e) {
    return FailWrap(text::Cat("revocation: write index ", index), e);
  };
  if (fd_ < 0) return writeFailed(Error(text::Cat("write ", path_, ": file already closed")));
  if (auto st = mendTail(); !st) return writeFailed(st.error());

  char entry[24];
  auto res = std::to_chars(entry, entry + sizeof entry - 1, index);
  *res.ptr++ = '\n';
  std::string_view data(entry, static_cast<std::size_t>(res.ptr - entry));

  // Where the entry will begin: a torn entry is cut back to here.
  struct stat sb {};
  if (::fstat(fd_, &sb) != 0) return writeFailed(sysError("stat", path_, errno));
  std::size_t written = 0;
  if (auto st = writeAll(fd_, data, path_, written); !st) {
    if (written > 0) {
      // A torn entry of ours must not stay: it would read back as another index, or run
      // into the next one. If the cut fails now, the next Revoke tries again first.
      cut_to_ = static_cast<std::uint64_t>(sb.st_size);
      if (::ftruncate(fd_, sb.st_size) == 0) cut_to_.reset();
    }
    return writeFailed(st.error());
  }
  if (::fsync(fd_) != 0) {
    return FailWrap(text::Cat("revocation: fsync after index ", index),
                    sysError("sync", path_, errno));
  }
  revoked_.insert(index);
  return Ok();
}

Status FileBackedRevocationStore::Close() {
  WriterLock lock(mu_);
  if (fd_ < 0) return Ok();
  int rc = ::close(fd_);
  int err = errno;
  fd_ = -1;
  if (rc != 0) return Fail(sysError("close", path_, err));
  return Ok();
}

}  // namespace vek::revocation
