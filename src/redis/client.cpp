// The connection pool and the Sentinel discovery under it. hiredis is a blocking client, so
// every command runs with socket time-outs set to what is left of the caller's deadline.
#include "redis/client.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/context.h"
#include "base/text.h"

namespace vek::redis {

namespace {

using namespace std::chrono_literals;

// After a failed attempt to find or reach the primary, callers wait this long before the
// next one, so that a failover does not turn every request into a round of dials.
constexpr auto kRetryPause = 50ms;
// How often the sentinels are asked again while the primary answers: a failover that
// left the old primary running (and taking writes) is noticed within this time.
constexpr auto kRefreshEvery = 1s;
// At most this many arguments to one command.
constexpr std::size_t kMaxArgs = 8;

const Error kClosed{"redis: client is closed"};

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

// An idle connection is usable when the server has not closed it and has sent nothing
// unasked: a restarted Redis leaves every pooled connection at end-of-file.
bool alive(const redisContext* c) {
  if (c->err) return false;
  char b;
  ssize_t n = recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Status expectOk(Result<Reply> r) {
  if (!r) return Fail(r.error());
  if (r->IsError()) return Fail(Error(r->str));
  return Ok();
}

}  // namespace

// ---- Conn ---------------------------------------------------------------------------------

Result<Options> OptionsFor(std::string_view url, std::string_view sentinels,
                           std::string_view master, std::string_view missing_master) {
  Options opts;
  if (!url.empty()) {
    auto parsed = ParseURL(url);
    if (!parsed) return FailWrap("parse redis URL", parsed.error());
    opts.server = {parsed->host, parsed->port};
    opts.username = std::move(parsed->username);
    opts.password = std::move(parsed->password);
    opts.db = parsed->db;
  }
  if (!sentinels.empty()) {
    if (master.empty()) return Fail(std::string(missing_master));
    auto list = ParseAddrList(sentinels);
    if (!list) return FailWrap("parse redis sentinels", list.error());
    opts.sentinels = std::move(*list);
    opts.master = std::string(master);
  }
  return opts;
}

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

// ---- Client -------------------------------------------------------------------------------

Client::Client(Options options) : opts_(std::move(options)), sentinels_(opts_.sentinels) {}

Client::~Client() { Close(); }

void Client::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    MutexLock lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
  }
  cv_.notify_all();
}

Client::Lease::Lease(Lease&& other) noexcept
    : client_(other.client_), conn_(std::move(other.conn_)), deadline_(other.deadline_) {}

Client::Lease::~Lease() {
  if (conn_) client_->release(std::move(conn_));
}

Result<Reply> Client::Lease::Do(std::span<const std::string_view> args) {
  return Do(args, deadline_);
}

Result<Reply> Client::Lease::Do(std::span<const std::string_view> args,
                                Clock::time_point deadline) {
  auto r = conn_->Do(args, deadline);
  if (!r) {
    client_->lost(conn_->generation_);
  } else if (r->IsReadOnly() && client_->UsesSentinels()) {
    // The server was demoted under us: never write there again.
    conn_->broken_ = true;
    client_->lost(conn_->generation_);
  }
  return r;
}

Result<Client::Lease> Client::Acquire(Clock::time_point deadline) {
  auto conn = acquire(deadline);
  if (!conn) return Fail(conn.error());
  return Lease(this, std::move(*conn), deadline);
}

Result<Reply> Client::Do(std::span<const std::string_view> args, Clock::time_point deadline) {
  for (;;) {
    auto lease = Acquire(deadline);
    if (!lease) return Fail(lease.error());
    auto r = lease->Do(args);
    // A READONLY answer means the command was not carried out: it may go again.
    if (r && r->IsReadOnly() && UsesSentinels() && Clock::now() < deadline) continue;
    return r;
  }
}

Result<Endpoint> Client::Primary(Clock::time_point deadline) {
  MutexLock lock(mu_);
  if (UsesSentinels()) refreshLocked(deadline);
  auto t = resolveLocked(lock, deadline);
  if (!t) return Fail(t.error());
  return t->addr;
}

Result<std::unique_ptr<Conn>> Client::Dial(Clock::time_point deadline) {
  for (;;) {
    Target target;
    {
      MutexLock lock(mu_);
      if (UsesSentinels()) refreshLocked(deadline);
      auto t = resolveLocked(lock, deadline);
      if (!t) return Fail(t.error());
      target = std::move(*t);
    }
    auto c = dialData(target, deadline);
    if (c || !UsesSentinels() || Clock::now() >= deadline) return c;
    lost(target.generation);
    MutexLock lock(mu_);
    last_error_ = c.error();
    retry_at_ = Clock::now() + kRetryPause;
  }
}

Result<std::unique_ptr<Conn>> Client::acquire(Clock::time_point deadline) {
  MutexLock lock(mu_);
  for (;;) {
    if (closed_) return Fail(kClosed);
    if (UsesSentinels()) refreshLocked(deadline);
    while (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      if (c->generation_ == generation_ && alive(c->ctx_)) return c;
      --open_;
      lock.Unlock();
      c.reset();
      lock.Lock();
      if (closed_) return Fail(kClosed);
    }
    if (open_ >= opts_.max_conns) {
      if (lock.WaitUntil(cv_, deadline) == std::cv_status::timeout && idle_.empty() &&
          open_ >= opts_.max_conns) {
        return Fail(ErrDeadlineExceeded);
      }
      continue;
    }
    auto target = resolveLocked(lock, deadline);
    if (!target) return Fail(target.error());
    if (open_ >= opts_.max_conns || !idle_.empty()) continue;  // changed while we waited
    ++open_;
    lock.Unlock();
    auto c = dialData(*target, deadline);
    lock.Lock();
    if (c) return c;
    --open_;
    cv_.notify_all();
    if (!UsesSentinels() || Clock::now() >= deadline) return c;
    // Gone, or no longer the primary: ask the sentinels again, after a pause.
    std::vector<std::unique_ptr<Conn>> doomed;
    if (target->generation == generation_) forgetPrimaryLocked(doomed);
    last_error_ = c.error();
    retry_at_ = Clock::now() + kRetryPause;
    lock.Unlock();
    doomed.clear();
    lock.Lock();
  }
}

void Client::release(std::unique_ptr<Conn> conn) {
  {
    MutexLock lock(mu_);
    if (!closed_ && !conn->Broken() && conn->generation_ == generation_) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
  }
  cv_.notify_all();
  conn.reset();  // closed outside the lock
}

void Client::lost(std::uint64_t generation) {
  if (!UsesSentinels()) return;
  std::vector<std::unique_ptr<Conn>> doomed;
  {
    MutexLock lock(mu_);
    if (generation == generation_) forgetPrimaryLocked(doomed);
  }
  cv_.notify_all();
}

void Client::forgetPrimaryLocked(std::vector<std::unique_ptr<Conn>>& doomed) {
  if (!primary_) return;
  primary_.reset();
  ++generation_;
  open_ -= idle_.size();
  for (auto& c : idle_) doomed.push_back(std::move(c));
  idle_.clear();
}

Result<Client::Target> Client::resolveLocked(MutexLock& lock, Clock::time_point deadline) {
  if (!UsesSentinels()) return Target{opts_.server, generation_};
  for (;;) {
    if (closed_) return Fail(kClosed);
    if (primary_) return Target{*primary_, generation_};
    auto now = Clock::now();
    if (asking_ || now < retry_at_) {
      lock.WaitUntil(cv_, asking_ ? deadline : std::min(deadline, retry_at_));
      if (Clock::now() >= deadline && !primary_) {
        return Fail(last_error_ ? *last_error_ : ErrDeadlineExceeded);
      }
      continue;
    }
    asking_ = true;
    mu_.Unlock();
    auto found = askSentinels(deadline);
    mu_.Lock();
    asking_ = false;
    cv_.notify_all();
    if (found) {
      if (!primary_) primary_ = std::move(*found);
      refresh_at_ = Clock::now() + kRefreshEvery;
      continue;
    }
    last_error_ = found.error();
    retry_at_ = Clock::now() + kRetryPause;
    if (Clock::now() >= deadline) return Fail(found.error());
  }
}

void Client::refreshLocked(Clock::time_point deadline) {
  if (!primary_ || asking_ || Clock::now() < refresh_at_) return;
  asking_ = true;
  refresh_at_ = Clock::now() + kRefreshEvery;
  mu_.Unlock();
  auto found = askSentinels(deadline);
  std::vector<std::unique_ptr<Conn>> doomed;
  mu_.Lock();
  asking_ = false;
  cv_.notify_all();
  // A sentinel that cannot be asked now leaves the primary as it is: it still answers.
  if (!found || !primary_ || *found == *primary_) return;
  forgetPrimaryLocked(doomed);
  primary_ = std::move(*found);
  mu_.Unlock();
  doomed.clear();
  mu_.Lock();
}

Result<Endpoint> Client::askSentinels(Clock::time_point deadline) {
  std::vector<Endpoint> order;
  {
    MutexLock lock(mu_);
    order = sentinels_;
  }
  std::string errors;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Endpoint& s = order[i];
    auto note = [&](const Error& e) {
      if (!errors.empty()) errors.append("; ");
      if (e.Text().starts_with("dial tcp ")) {
        errors.append(e.Text());
      } else {
        errors.append(text::Cat("sentinel ", s.Text(), ": ", e.Text()));
      }
    };
    // Each sentinel left gets an equal share of the time left, so one that hangs cannot
    // use it all up.
    auto now = Clock::now();
    if (now >= deadline) {
      note(ErrDeadlineExceeded);
      continue;
    }
    auto until = now + (deadline - now) / static_cast<long>(order.size() - i);
    auto conn = Conn::Dial(s, until);
    if (!conn) {
      note(conn.error());
      continue;
    }
    std::array<std::string_view, 3> args{"SENTINEL", "get-master-addr-by-name", opts_.master};
    auto r = (*conn)->Do(args, until);
    if (!r) {
      note(r.error());
      continue;
    }
    if (r->type == Reply::Type::Nil) {
      note(Error(text::Cat("does not monitor ", text::Quote(opts_.master))));
      continue;
    }
    if (r->IsError()) {
      note(Error(r->str));
      continue;
    }
    int port = 0;
    if (r->type != Reply::Type::Array || r->elements.size() != 2 ||
        r->elements[0].type != Reply::Type::String || r->elements[0].str.empty() ||
        std::from_chars(r->elements[1].str.data(),
                        r->elements[1].str.data() + r->elements[1].str.size(), port)
                .ec != std::errc() ||
        port < 1 || port > 65535) {
      note(Error("unexpected answer to SENTINEL get-master-addr-by-name"));
      continue;
    }
    if (i != 0) {
      // Ask this one first next time.
      MutexLock lock(mu_);
      auto it = std::find(sentinels_.begin(), sentinels_.end(), s);
      if (it != sentinels_.end()) std::rotate(sentinels_.begin(), it, it + 1);
    }
    return Endpoint{r->elements[0].str, port};
  }
  return Fail(
      text::Cat("redis: no sentinel named the primary ", text::Quote(opts_.master), ": ", errors));
}

Result<std::unique_ptr<Conn>> Client::dialData(const Target& target, Clock::time_point deadline) {
  auto conn = Conn::Dial(target.addr, deadline);
  if (!conn) return conn;
  Conn& c = **conn;
  c.generation_ = target.generation;
  if (!opts_.password.empty()) {
    Status st;
    if (opts_.username.empty()) {
      std::array<std::string_view, 2> args{"AUTH", opts_.password};
      st = expectOk(c.Do(args, deadline));
    } else {
      std::array<std::string_view, 3> args{"AUTH", opts_.username, opts_.password};
      st = expectOk(c.Do(args, deadline));
    }
    if (!st) return Fail(st.error());
  }
  if (opts_.db != 0) {
    std::string db = text::Cat(opts_.db);
    std::array<std::string_view, 2> args{"SELECT", db};
    if (auto st = expectOk(c.Do(args, deadline)); !st) return Fail(st.error());
  }
  if (UsesSentinels()) {
    std::array<std::string_view, 1> args{"ROLE"};
    auto r = c.Do(args, deadline);
    if (!r) return Fail(r.error());
    if (r->IsError()) return Fail(Error(r->str));
    if (r->type != Reply::Type::Array || r->elements.empty() || r->elements[0].str != "master") {
      return Fail(Error(text::Cat("redis: ", target.addr.Text(), " is not the primary (role ",
                                  r->elements.empty() ? "unknown" : r->elements[0].str, ")")));
    }
  }
  return conn;
}

}  // namespace vek::redis
