// One connection: hiredis dials and formats commands; the socket is then ours, non-blocking,
// and every wait on it is a poll that ends at the caller's deadline.
#include "redis/conn.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/context.h"
#include "base/text.h"

namespace vek::redis {

namespace {

// At most this many arguments to one command.
constexpr std::size_t kMaxArgs = 8;

const Error kBroken{"redis: connection already failed"};

timeval toTimeval(Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 1) us = 1;  // a zero time-out would mean "block forever"
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// Which failure the caller sees when a dial gave up: past the deadline it is the deadline,
// whatever the system said.
Error dialError(const redisContext* c, const Endpoint& addr, Clock::time_point deadline) {
  const bool timed_out =
      c->err == REDIS_ERR_IO && std::strcmp(c->errstr, std::strerror(EAGAIN)) == 0;
  if (timed_out || Clock::now() >= deadline) return ErrDeadlineExceeded;
  return Error(text::Cat("dial tcp ", addr.Text(), ": ", c->errstr));
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Dial(const Endpoint& addr, Clock::time_point deadline,
                                         ReplyLimits limits) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return Fail(ErrDeadlineExceeded);
  redisContext* c = redisConnectWithTimeout(addr.host.c_str(), addr.port, toTimeval(left));
  if (c == nullptr) return Fail(Error("redis: cannot allocate a connection"));
  if (c->err) {
    Error e = dialError(c, addr, deadline);
    redisFree(c);
    return Fail(e);
  }
  const int fd = redisFreeKeepFd(c);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    Error e(text::Cat("dial tcp ", addr.Text(), ": ", std::strerror(errno)));
    ::close(fd);
    return Fail(e);
  }
  return std::unique_ptr<Conn>(new Conn(fd, addr, limits));
}

Conn::~Conn() { ::close(fd_); }

bool Conn::Alive() const {
  if (broken_ || in_begin_ < in_end_ || reader_.Partial()) return false;
  char b;
  ssize_t n = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::unexpected<Error> Conn::broke(Error e) {
  broken_ = true;
  return Fail(std::move(e));
}

Result<bool> Conn::wait(short events, Clock::time_point deadline, int wake_fd) {
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    auto ms =
        std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30);
    pollfd fds[2] = {{fd_, events, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(ms));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(text::Cat("redis: poll: ", std::strerror(errno))));
    }
    if (wake_fd >= 0 && fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

Status Conn::Send(std::span<const std::string_view> args, Clock::time_point deadline) {
  if (broken_) return Fail(kBroken);
  // The connection is still clean (nothing was sent), but the caller is out of time.
  if (Clock::now() >= deadline) return Fail(ErrDeadlineExceeded);
  if (args.size() > kMaxArgs) return Fail(Error("redis: too many arguments"));
  std::array<const char*, kMaxArgs> argv{};
  std::array<std::size_t, kMaxArgs> lens{};
  for (std::size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    lens[i] = args[i].size();
  }
  char* cmd = nullptr;
  int len = redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv.data(), lens.data());
  if (len < 0) return Fail(Error("redis: cannot format the command"));
  std::unique_ptr<char, void (*)(char*)> owned(cmd, redisFreeCommand);
  std::string_view out(cmd, static_cast<std::size_t>(len));
  while (!out.empty()) {
    ssize_t n = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      out.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto ready = wait(POLLOUT, deadline, -1);
      if (!ready) return broke(ready.error());
      if (!*ready) return broke(ErrDeadlineExceeded);
    } else if (errno != EINTR) {
      return broke(Error(std::strerror(errno)));
    }
  }
  return Ok();
}

Status Conn::fill() {
  for (;;) {
    ssize_t n = ::recv(fd_, in_.data(), in_.size(), 0);
    if (n > 0) {
      in_begin_ = 0;
      in_end_ = static_cast<std::size_t>(n);
      return Ok();
    }
    if (n == 0) return Fail(Error("redis: the server closed the connection"));
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Ok();
    if (errno != EINTR) return Fail(Error(std::strerror(errno)));
  }
}

Result<std::optional<Reply>> Conn::Receive(Clock::time_point deadline, int wake_fd) {
  if (broken_) return Fail(kBroken);
  for (;;) {
    if (in_begin_ < in_end_) {
      std::string_view in(in_.data() + in_begin_, in_end_ - in_begin_);
      auto r = reader_.Read(in);
      in_begin_ = in_end_ - in.size();
      if (!r) return broke(r.error());
      if (*r) return r;
    }
    in_begin_ = in_end_ = 0;
    auto ready = wait(POLLIN, deadline, wake_fd);
    if (!ready) return broke(ready.error());
    if (!*ready) return std::optional<Reply>();
    if (auto st = fill(); !st) return broke(st.error());
  }
}

Result<Reply> Conn::Do(std::span<const std::string_view> args, Clock::time_point deadline) {
  if (auto st = Send(args, deadline); !st) return Fail(st.error());
  auto r = Receive(deadline, -1);
  if (!r) return Fail(r.error());
  // Out of time with the reply unread, or read in part: the connection cannot be reused.
  if (!*r) return broke(ErrDeadlineExceeded);
  return std::move(**r);
}

Status Conn::Auth(std::string_view username, std::string_view password,
                  Clock::time_point deadline) {
  std::array<std::string_view, 3> args{"AUTH", username, password};
  std::span<const std::string_view> cmd = args;
  if (username.empty()) {
    args[1] = password;
    cmd = cmd.first(2);
  }
  auto r = Do(cmd, deadline);
  if (!r) return Fail(r.error());
  if (!r->IsStatus("OK")) return Fail(Unexpected(*r, "OK"));
  return Ok();
}

}  // namespace vek::redis
