// The Redis-backed nonce store and the small connection pool under it. hiredis is a
// blocking client, so every command runs with socket time-outs set to what is left of the
// caller's deadline; a connection that saw any error is dropped, never reused.
#include "nonce/redis_store.h"

#include <hiredis/hiredis.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/blocking.h"
#include "base/text.h"

namespace vek::nonce {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDefaultPrefix = "vek:nonce:";
constexpr auto kDefaultCheckTimeout = std::chrono::milliseconds(250);
constexpr auto kPingTimeout = std::chrono::seconds(2);
// Enough for the request threads that wait on Redis at once; a check that finds every
// connection busy waits for one until its deadline.
constexpr std::size_t kMaxConns = 32;

Error urlError(std::string_view why) { return Error(text::Cat("nonce: parse redis URL: ", why)); }

Result<std::string> percentDecode(std::string_view s, std::string_view what) {
  std::string out;
  std::size_t bad_at = 0;
  if (!text::PercentDecode(s, out, bad_at)) {
    return Fail(urlError(text::Cat("invalid escape in ", what)));
  }
  return out;
}

template <class T>
bool parseDecimal(std::string_view s, T& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

timeval toTimeval(Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 1) us = 1;  // a zero time-out would mean "block forever"
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// hiredis writes with write(2): a write to a connection the server has reset would
// raise SIGPIPE and end the process. Block it on this thread for the command and
// swallow one that arrived, leaving the process's signal handling alone.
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

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

}  // namespace

Result<RedisOptions> ParseRedisURL(std::string_view url) {
  RedisOptions o;
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return Fail(urlError("missing scheme, want redis://"));
  std::string_view scheme = url.substr(0, colon);
  if (scheme == "rediss") {
    return Fail(urlError("TLS (rediss://) is not supported by this build, use redis://"));
  }
  if (scheme != "redis")
    return Fail(urlError(text::Cat("unsupported scheme ", text::Quote(scheme))));
  std::string_view rest = url.substr(colon + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return Fail(urlError("query options and fragments are not supported"));
  }

  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path = rest.substr(authority.size());

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::string_view user = userinfo.substr(0, userinfo.find(':'));
    auto u = percentDecode(user, "user name");
    if (!u) return Fail(u.error());
    o.username = std::move(*u);
    if (user.size() < userinfo.size()) {
      auto p = percentDecode(userinfo.substr(user.size() + 1), "password");
      if (!p) return Fail(p.error());
      o.password = std::move(*p);
    }
  }

  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(urlError("missing ']' in host"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail(urlError("unexpected text after ']' in host"));
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
    if (host.find(':') != std::string_view::npos) {
      return Fail(urlError("IPv6 hosts must be written in brackets"));
    }
  }
  if (!host.empty()) o.host = std::string(host);
  if (!port.empty()) {
    if (!parseDecimal(port, o.port) || o.port < 1 || o.port > 65535) {
      return Fail(urlError(text::Cat("invalid port ", text::Quote(port))));
    }
  }

  if (path.size() > 1) {
    std::string_view db = path.substr(1);
    if (!parseDecimal(db, o.db)) {
      return Fail(urlError(text::Cat("invalid database number ", text::Quote(db))));
    }
  }
  return o;
}

// A bounded set of blocking connections, each used by one caller at a time.
class RedisPool {
 public:
  struct Reply {
    int type = REDIS_REPLY_NIL;
    std::string str;
  };

  explicit RedisPool(RedisOptions opts) : opts_(std::move(opts)) {}
  ~RedisPool() { Close(); }

  // Runs one command before the deadline. A Redis error reply is a Reply of type
  // REDIS_REPLY_ERROR (the connection stays usable); failures to get an answer are errors.
  Result<Reply> Do(std::span<const std::string_view> args, Clock::time_point deadline) {
    auto conn = acquire(deadline);
    if (!conn) return Fail(conn.error());
    auto reply = command(*conn, args, deadline);
    release(*conn, reply.has_value());
    return reply;
  }

  void Close() {
    std::vector<redisContext*> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
      open_ -= idle.size();
    }
    cv_.notify_all();
    for (redisContext* c : idle) redisFree(c);
  }

 private:
  static inline const Error kClosed{"redis: client is closed"};

  // Which failure the caller sees when a socket operation gave up: past the deadline it
  // is the deadline, whatever the system said.
  static Error ioError(const redisContext* c, Clock::time_point deadline, std::string_view what) {
    const bool timed_out =
        c->err == REDIS_ERR_IO && std::strcmp(c->errstr, std::strerror(EAGAIN)) == 0;
    if (timed_out || Clock::now() >= deadline) {
      return ErrDeadlineExceeded;
    }
    if (what.empty()) return Error(c->errstr);
    return Error(text::Cat(what, ": ", c->errstr));
  }

  Result<redisContext*> acquire(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return Fail(kClosed);
      while (!idle_.empty()) {
        redisContext* c = idle_.back();
        idle_.pop_back();
        if (alive(c)) return c;
        --open_;
        lock.unlock();
        redisFree(c);
        lock.lock();
        if (closed_) return Fail(kClosed);
      }
      if (open_ < kMaxConns) break;
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
          open_ >= kMaxConns) {
        return Fail(ErrDeadlineExceeded);
      }
    }
    ++open_;
    lock.unlock();
    auto c = dial(deadline);
    if (!c) {
      lock.lock();
      --open_;
      lock.unlock();
      cv_.notify_one();
    }
    return c;
  }

  void release(redisContext* c, bool healthy) {
    {
      std::lock_guard lock(mu_);
      if (healthy && !closed_ && c->err == 0) {
        idle_.push_back(c);
        c = nullptr;
      } else {
        --open_;
      }
    }
    cv_.notify_one();
    if (c) redisFree(c);
  }

  // An idle connection is usable when the server has not closed it and has sent nothing
  // unasked: a restarted Redis leaves every pooled connection at end-of-file.
  static bool alive(redisContext* c) {
    if (c->err) return false;
    char b;
    ssize_t n = recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  Result<redisContext*> dial(Clock::time_point deadline) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Fail(ErrDeadlineExceeded);
    std::string addr = opts_.host.find(':') == std::string::npos
                           ? text::Cat(opts_.host, ":", opts_.port)
                           : text::Cat("[", opts_.host, "]:", opts_.port);
    redisContext* c = redisConnectWithTimeout(opts_.host.c_str(), opts_.port, toTimeval(left));
    if (c == nullptr) return Fail(Error("redis: cannot allocate a connection"));
    if (c->err) {
      Error e = ioError(c, deadline, text::Cat("dial tcp ", addr));
      redisFree(c);
      return Fail(e);
    }
    auto setup = [&](std::span<const std::string_view> args) -> Status {
      auto r = command(c, args, deadline);
      if (!r) return Fail(r.error());
      if (r->type == REDIS_REPLY_ERROR) return Fail(Error(r->str));
      return Ok();
    };
    Status st = Ok();
    if (!opts_.password.empty()) {
      if (opts_.username.empty()) {
        std::array<std::string_view, 2> args{"AUTH", opts_.password};
        st = setup(args);
      } else {
        std::array<std::string_view, 3> args{"AUTH", opts_.username, opts_.password};
        st = setup(args);
      }
    }
    std::string db = text::Cat(opts_.db);
    if (st && opts_.db != 0) {
      std::array<std::string_view, 2> args{"SELECT", db};
      st = setup(args);
    }
    if (!st) {
      redisFree(c);
      return Fail(st.error());
    }
    return c;
  }

  static Result<Reply> command(redisContext* c, std::span<const std::string_view> args,
                               Clock::time_point deadline) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      // The connection is still clean (nothing was sent), but the caller is out of time.
      return Fail(ErrDeadlineExceeded);
    }
    if (redisSetTimeout(c, toTimeval(left)) != REDIS_OK) return Fail(ioError(c, deadline, ""));
    std::array<const char*, 8> argv{};
    std::array<std::size_t, 8> lens{};
    for (std::size_t i = 0; i < args.size(); ++i) {
      argv[i] = args[i].data();
      lens[i] = args[i].size();
    }
    ReplyPtr r;
    {
      SigpipeGuard guard;
      r.reset(static_cast<redisReply*>(
          redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data())));
    }
    if (!r) return Fail(ioError(c, deadline, ""));
    Reply out;
    out.type = r->type;
    if (r->str != nullptr) out.str.assign(r->str, r->len);
    return out;
  }

  const RedisOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<redisContext*> idle_;
  std::size_t open_ = 0;  // idle and in use
  bool closed_ = false;
};

RedisStore::RedisStore(std::unique_ptr<RedisPool> client, std::string prefix,
                       std::chrono::nanoseconds ttl, std::chrono::nanoseconds ctxTimeout)
    : client_(std::move(client)), prefix_(std::move(prefix)), ttl_(ttl), ctxTimeout_(ctxTimeout) {}

RedisStore::~RedisStore() = default;

Result<std::unique_ptr<RedisStore>> NewRedisStore(const Context& ctx, const RedisConfig& cfg) {
  if (cfg.URL.empty()) return Fail("nonce: RedisConfig.URL is required");
  if (cfg.TTL <= std::chrono::nanoseconds::zero())
    return Fail("nonce: RedisConfig.TTL must be > 0");
  auto opts = ParseRedisURL(cfg.URL);
  if (!opts) return Fail(opts.error());

  auto client = std::make_unique<RedisPool>(std::move(*opts));
  auto deadline = Clock::now() + kPingTimeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto ping = [&]() -> Status {
    if (auto err = ctx.Err()) return Fail(*err);
    std::array<std::string_view, 1> args{"PING"};
    auto r = client->Do(args, deadline);
    if (!r) return Fail(r.error());
    if (r->type == REDIS_REPLY_ERROR) return Fail(Error(r->str));
    return Ok();
  }();
  if (!ping) {
    client->Close();
    return FailWrap("nonce: redis ping", ping.error());
  }

  std::string prefix = cfg.KeyPrefix.empty() ? std::string(kDefaultPrefix) : cfg.KeyPrefix;
  auto timeout = cfg.CheckTimeout > std::chrono::nanoseconds::zero()
                     ? cfg.CheckTimeout
                     : std::chrono::nanoseconds(kDefaultCheckTimeout);
  return std::unique_ptr<RedisStore>(
      new RedisStore(std::move(client), std::move(prefix), cfg.TTL, timeout));
}

Status RedisStore::Check(std::string_view jti) {
  if (jti.empty()) return Fail("nonce: empty jti");
  auto deadline = Clock::now() + ctxTimeout_;

  std::string key;
  key.reserve(prefix_.size() + jti.size());
  key.append(prefix_).append(jti);
  std::string expiry;
  std::string_view unit;
  if (ttl_ % std::chrono::seconds(1) == std::chrono::nanoseconds::zero()) {
    unit = "EX";
    expiry = text::Cat(std::chrono::duration_cast<std::chrono::seconds>(ttl_).count());
  } else {
    // Redis takes no expiry below a millisecond: round a tiny window up to one.
    unit = "PX";
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ttl_).count();
    expiry = text::Cat(ms < 1 ? 1 : ms);
  }
  std::array<std::string_view, 6> args{"SET", key, "1", unit, expiry, "NX"};

  BlockingRegion blocking;  // one round trip: a handler on an I/O thread leaves the loop first
  auto r = client_->Do(args, deadline);
  if (!r) return FailWrap("nonce: redis SETNX", r.error());
  if (r->type == REDIS_REPLY_ERROR) return FailWrap("nonce: redis SETNX", Error(r->str));
  if (r->type == REDIS_REPLY_NIL) return Fail(ErrReplayDetected);
  return Ok();
}

Status RedisStore::Close() {
  client_->Close();
  return Ok();
}

}  // namespace vek::nonce
