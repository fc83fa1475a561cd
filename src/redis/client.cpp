// The connection pool and the Sentinel discovery under it.
#include "redis/client.h"

#include <algorithm>
#include <array>

#include "base/context.h"
#include "base/text.h"
#include "redis/sentinel.h"

namespace vek::redis {

namespace {

using namespace std::chrono_literals;

// After a failed attempt to find or reach the primary, callers wait this long before the
// next one, so that a failover does not turn every request into a round of dials.
constexpr auto kRetryPause = 50ms;
// How often the sentinels are asked again while the primary answers: a failover that
// left the old primary running (and taking writes) is noticed within this time.
constexpr auto kRefreshEvery = 1s;

const Error kClosed{"redis: client is closed"};

Status expectOk(Result<Reply> r) {
  if (!r) return Fail(r.error());
  if (!r->IsStatus("OK")) return Fail(Unexpected(*r, "OK"));
  return Ok();
}

}  // namespace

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
      if (c->generation_ == generation_ && c->Alive()) return c;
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
  // Sentinels that cannot be asked now, or that do not agree, leave the primary as it is:
  // it still answers, and once demoted it refuses writes (READONLY) and is forgotten.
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
  auto found = AskSentinels(order, {opts_.master, opts_.sentinel_username, opts_.sentinel_password},
                            deadline);
  if (!found) return Fail(found.error());
  // Those that agreed are asked first next time, in the order they answered: while they
  // still agree, no other sentinel is asked.
  std::vector<Endpoint> next;
  for (std::size_t i : found->agreed) next.push_back(order[i]);
  MutexLock lock(mu_);
  for (const auto& s : sentinels_)
    if (std::find(next.begin(), next.end(), s) == next.end()) next.push_back(s);
  sentinels_ = std::move(next);
  return found->primary;
}

Result<std::unique_ptr<Conn>> Client::dialData(const Target& target, Clock::time_point deadline) {
  auto conn = Conn::Dial(target.addr, deadline);
  if (!conn) return conn;
  Conn& c = **conn;
  c.generation_ = target.generation;
  // With sentinels, `target` is an address a majority of them named: the password goes
  // nowhere else.
  if (!opts_.password.empty()) {
    if (auto st = c.Auth(opts_.username, opts_.password, deadline); !st) return Fail(st.error());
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
    std::string_view role = "unknown";
    if (r->type == Reply::Type::Array && !r->elements.empty() &&
        r->elements[0].type == Reply::Type::String) {
      role = std::string_view(r->elements[0].str).substr(0, 32);
    }
    if (role != "master") {
      return Fail(
          Error(text::Cat("redis: ", target.addr.Text(), " is not the primary (role ", role, ")")));
    }
  }
  return conn;
}

}  // namespace vek::redis