// File and stream access for vekctl, with error texts that name the file.
#include "cli/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>

#include "base/text.h"

namespace vek::cli {

std::int64_t IO::Now() const {
  if (now) return now();
  return static_cast<std::int64_t>(std::time(nullptr));
}

Result<std::string> ReadInput(IO& io, std::string_view path) {
  std::string data;
  if (path == "-") {
    data.assign(std::istreambuf_iterator<char>(io.in), std::istreambuf_iterator<char>());
    if (io.in.bad()) return Fail("cannot read standard input");
    if (data.empty()) return Fail("standard input is empty");
    return data;
  }
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(text::Cat("cannot read ", p, ": ", std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(text::Cat("cannot read ", p, ": is a directory"));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(text::Cat("cannot read ", p, ": ", std::strerror(e)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (data.empty()) return Fail(text::Cat(p, " is empty"));
  return data;
}

namespace {

Status writeFile(const std::string& p, std::string_view data, int flags, mode_t mode) {
  int fd = ::open(p.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return Fail(text::Cat(p, " already exists (use --force to replace it)"));
    return Fail(text::Cat("cannot write ", p, ": ", std::strerror(errno)));
  }
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(text::Cat("cannot write ", p, ": ", std::strerror(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Fail(text::Cat("cannot write ", p, ": ", std::strerror(errno)));
  return Ok();
}

}  // namespace

Status WriteOutput(IO& io, std::string_view path, std::string_view data) {
  if (path.empty() || path == "-") {
    io.out.write(data.data(), static_cast<std::streamsize>(data.size()));
    io.out.flush();
    if (!io.out) return Fail("cannot write to standard output");
    return Ok();
  }
  return writeFile(std::string(path), data, O_TRUNC, 0644);
}

Status WriteNew(IO& io, std::string_view path, std::string_view data, bool replace) {
  if (path.empty() || path == "-") return WriteOutput(io, path, data);
  return writeFile(std::string(path), data, replace ? O_TRUNC : O_EXCL, 0644);
}

Status WriteSecret(IO& io, std::string_view path, std::string_view data, bool replace) {
  if (path.empty() || path == "-") return WriteOutput(io, path, data);
  std::string p(path);
  if (replace && ::unlink(p.c_str()) != 0 && errno != ENOENT) {
    return Fail(text::Cat("cannot replace ", p, ": ", std::strerror(errno)));
  }
  return writeFile(p, data, O_EXCL, 0600);
}

}  // namespace vek::cli
