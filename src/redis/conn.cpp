// One connection over hiredis. hiredis is a blocking client, so every command runs with
// socket time-outs set to what is left of the caller's deadline.
#include "redis/conn.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/context.h"
#include "base/text.h"

namespace vek::redis {

namespace {

// At most this many arguments to one command.
constexpr std::size_t kMaxArgs = 8;

timeval toTimeval(Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 1) us = 1;  // a zero time-out would mean "block forever"
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// hiredis writes with write(2): a write to a connection the server has reset would raise
// SIGPIPE and end the process. Block it on this thread for the command and swallow one
// that arrived, leaving the process's signal handling alone.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    active_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0 && !sigismember(&old_, SIGPIPE);
  }
  ~SigpipeGuard() {
    if (!active_) return;
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_, old_;
  bool active_ = false;
};

// Which failure the caller sees when a socket operation gave up: past the deadline it is
// the deadline, whatever the system said.
Error ioError(const redisContext* c, Clock::time_point deadline, std::string_view what) {
  const bool timed_out =
      c->err == REDIS_ERR_IO && std::strcmp(c->errstr, std::strerror(EAGAIN)) == 0;
  if (timed_out || Clock::now() >= deadline) return ErrDeadlineExceeded;
  if (what.empty()) return Error(c->errstr);
  return Error(text::Cat(what, ": ", c->errstr));
}

Reply convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      break;
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::Error;
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::Nil;
  }
  if (r->str != nullptr && r->type != REDIS_REPLY_ARRAY) out.str.assign(r->str, r->len);
  return out;
}

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Dial(const Endpoint& addr, Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return Fail(ErrDeadlineExceeded);
  redisContext* c = redisConnectWithTimeout(addr.host.c_str(), addr.port, toTimeval(left));
  if (c == nullptr) return Fail(Error("redis: cannot allocate a connection"));
  if (c->err) {
    Error e = ioError(c, deadline, text::Cat("dial tcp ", addr.Text()));
    redisFree(c);
    return Fail(e);
  }
  return std::unique_ptr<Conn>(new Conn(c, addr));
}

Conn::~Conn() { redisFree(ctx_); }

bool Conn::Broken() const { return broken_ || ctx_->err != 0; }

bool Conn::Alive() const {
  if (ctx_->err) return false;
  char b;
  ssize_t n = recv(ctx_->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Status Conn::Send(std::span<const std::string_view> args, Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  // The connection is still clean (nothing was sent), but the caller is out of time.
  if (left <= Clock::duration::zero()) return Fail(ErrDeadlineExceeded);
  if (args.size() > kMaxArgs) return Fail(Error("redis: too many arguments"));
  if (redisSetTimeout(ctx_, toTimeval(left)) != REDIS_OK) {
    broken_ = true;
    return Fail(ioError(ctx_, deadline, ""));
  }
  std::array<const char*, kMaxArgs> argv{};
  std::array<std::size_t, kMaxArgs> lens{};
  for (std::size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    lens[i] = args[i].size();
  }
  SigpipeGuard guard;
  if (redisAppendCommandArgv(ctx_, static_cast<int>(args.size()), argv.data(), lens.data()) !=
      REDIS_OK) {
    broken_ = true;
    return Fail(ioError(ctx_, deadline, ""));
  }
  int done = 0;
  while (!done) {
    if (redisBufferWrite(ctx_, &done) != REDIS_OK) {
      broken_ = true;
      return Fail(ioError(ctx_, deadline, ""));
    }
  }
  return Ok();
}

Result<Reply> Conn::Do(std::span<const std::string_view> args, Clock::time_point deadline) {
  if (auto st = Send(args, deadline); !st) return Fail(st.error());
  void* raw = nullptr;
  {
    SigpipeGuard guard;
    if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) {
      broken_ = true;
      return Fail(ioError(ctx_, deadline, ""));
    }
  }
  ReplyPtr r(static_cast<redisReply*>(raw));
  return convert(r.get());
}

Result<std::optional<Reply>> Conn::Receive(Clock::time_point deadline, int wake_fd) {
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(ctx_->reader, &raw) != REDIS_OK) {
      broken_ = true;
      return Fail(Error(text::Cat("redis: protocol error: ", ctx_->reader->errstr)));
    }
    if (raw != nullptr) {
      ReplyPtr r(static_cast<redisReply*>(raw));
      return std::optional<Reply>(convert(r.get()));
    }
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::optional<Reply>();
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd fds[2] = {{ctx_->fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(ms));
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_ = true;
      return Fail(Error(text::Cat("redis: poll: ", std::strerror(errno))));
    }
    if (wake_fd >= 0 && fds[1].revents != 0) return std::optional<Reply>();
    if (fds[0].revents != 0 && redisBufferRead(ctx_) != REDIS_OK) {
      broken_ = true;
      return Fail(ioError(ctx_, Clock::time_point::max(), ""));
    }
  }
}

}  // namespace vek::redis
