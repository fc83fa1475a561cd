// The Redis nonce store over the shared Redis client.
#include "nonce/redis_store.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/encoding.h"
#include "base/text.h"
#include "net/blocking.h"
#include "redis/client.h"

namespace vek::nonce {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDefaultPrefix = "vek:nonce:";
constexpr auto kDefaultCheckTimeout = std::chrono::milliseconds(250);
constexpr auto kPingTimeout = std::chrono::seconds(2);

// The window rounded up to whole seconds (so a window under one second still keeps a jti
// until its iat's second has passed), and the cap at least that.
Retention redisRetention(std::chrono::nanoseconds ttl, std::chrono::nanoseconds max_ttl) {
  const std::int64_t window = std::chrono::ceil<std::chrono::seconds>(ttl).count();
  const std::int64_t cap = std::chrono::duration_cast<std::chrono::seconds>(max_ttl).count();
  return {window, std::clamp(cap, window, std::max(window, kMaxCapSecs))};
}

// EX in whole seconds, PX otherwise: Redis takes no expiry below a millisecond, so a tiny
// one is rounded up to one.
std::pair<std::string_view, std::string> expiryArgs(std::chrono::nanoseconds keep) {
  if (keep % std::chrono::seconds(1) == std::chrono::nanoseconds::zero()) {
    return {"EX", text::Cat(std::chrono::duration_cast<std::chrono::seconds>(keep).count())};
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(keep).count();
  return {"PX", text::Cat(ms < 1 ? 1 : ms)};
}

// Why a command or a connection failed, as the record's state: no primary to use, or no
// answer from the server.
BackendState classify(const Error& e) {
  return e.Is(redis::ErrNoPrimary) ? BackendState::NoPrimary : BackendState::Unreachable;
}

// An answer that is neither what was asked for nor a failure to answer: a demoted server's
// READONLY, or an error of Redis's own (out of memory, a login refused, ...).
BackendState classify(const redis::Reply& r) {
  return r.IsReadOnly() ? BackendState::NoPrimary : BackendState::Refused;
}

}  // namespace

std::string KeyFor(std::string_view prefix, std::string_view jti) {
  std::string key;
  if (jti.size() <= kLiteralJtiMax) {
    key.reserve(prefix.size() + jti.size());
    key.append(prefix).append(jti);
  } else {
    const encoding::Sha256Digest d = encoding::Sha256(jti);
    key.append(prefix).append("sha256:").append(text::Hex(d));
  }
  return key;
}

RedisStore::RedisStore(std::unique_ptr<redis::Client> client, std::string prefix,
                       std::chrono::nanoseconds ttl, Retention retention,
                       std::chrono::nanoseconds ctxTimeout, int minReplicas)
    : client_(std::move(client)),
      prefix_(std::move(prefix)),
      ttl_(ttl),
      retention_(retention),
      ctxTimeout_(ctxTimeout),
      minReplicas_(minReplicas) {}

RedisStore::~RedisStore() { (void)Close(); }  // never fails

Result<std::unique_ptr<RedisStore>> NewRedisStore(const Context& ctx, const RedisConfig& cfg) {
  if (cfg.URL.empty() && cfg.Sentinels.empty()) return Fail("nonce: RedisConfig.URL is required");
  if (cfg.TTL <= std::chrono::nanoseconds::zero())
    return Fail("nonce: RedisConfig.TTL must be > 0");
  if (cfg.MinReplicas < 0) return Fail("nonce: RedisConfig.MinReplicas must be >= 0");

  auto opts = redis::OptionsFor(cfg.URL, cfg.Sentinels, cfg.SentinelMaster,
                                "RedisConfig.SentinelMaster is required with Sentinels");
  if (!opts) return FailWrap("nonce", opts.error());
  opts->sentinel_username = cfg.SentinelUsername;
  opts->sentinel_password = cfg.SentinelPassword;
  opts->name = "replay_record";

  auto client = std::make_unique<redis::Client>(std::move(*opts));
  auto deadline = Clock::now() + kPingTimeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto ping = [&]() -> Status {
    if (auto err = ctx.Err()) return Fail(*err);
    std::array<std::string_view, 1> args{"PING"};
    auto r = client->Do(args, deadline);
    if (!r) return Fail(r.error());
    if (!r->IsStatus("PONG")) return Fail(redis::Unexpected(*r, "PONG"));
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
  std::unique_ptr<RedisStore> store(new RedisStore(std::move(client), std::move(prefix), cfg.TTL,
                                                   redisRetention(cfg.TTL, cfg.MaxTTL), timeout,
                                                   cfg.MinReplicas));
  store->startProbing();
  return store;
}

void RedisStore::startProbing() {
  prober_ = std::thread([this] { probeLoop(); });
}

void RedisStore::probeLoop() {
  MutexLock lock(probe_mu_);
  while (!closing_) {
    lock.Wait(probe_cv_, [&]() REQUIRES(probe_mu_) { return closing_ || health_.Failing(); });
    if (closing_) break;
    lock.Unlock();
    probe();
    lock.Lock();
    lock.WaitFor(probe_cv_, kProbeEvery, [&]() REQUIRES(probe_mu_) { return closing_; });
  }
}

void RedisStore::probe() {
  const auto deadline = Clock::now() + ctxTimeout_;
  auto failed = [&](BackendState why, const Error& e) {
    (void)health_.Failed(why, Wrap("nonce: redis probe", e));
  };
  auto lease = client_->Acquire(deadline);
  if (!lease) return failed(classify(lease.error()), lease.error());
  // A write as a check makes one, so that a server that answers but cannot record (demoted,
  // out of memory, its replicas still catching up) is not taken for one that can. The key
  // is no jti's: a jti's key follows the prefix with "inv:" or "sha256:".
  const std::string key = prefix_ + "probe";
  std::array<std::string_view, 5> set{"SET", key, "1", "PX", "10000"};
  auto r = lease->Do(set);
  if (!r) return failed(classify(r.error()), r.error());
  if (!r->IsStatus("OK")) return failed(classify(*r), redis::Unexpected(*r, "OK"));
  if (minReplicas_ > 0) {
    // WAIT counts the replicas that hold this connection's writes, the probe's included.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(ctxTimeout_ * 3 / 5).count();
    std::string replicas = text::Cat(minReplicas_);
    std::string timeout = text::Cat(ms < 1 ? 1 : ms);
    std::array<std::string_view, 3> wait{"WAIT", replicas, timeout};
    auto acked = lease->Do(wait);
    if (!acked) return failed(classify(acked.error()), acked.error());
    if (acked->type != redis::Reply::Type::Integer) {
      return failed(classify(*acked), redis::Unexpected(*acked, "an integer"));
    }
    if (acked->integer < minReplicas_) {
      return failed(BackendState::ReplicasShort,
                    Error(text::Cat("WAIT: ", acked->integer, " of ", minReplicas_,
                                    " replicas acknowledged in time")));
    }
  }
  health_.Decided();
}

// A use refused by its iat is still a replay when its key is there; should the question
// fail, the refusal stands, which refuses all the same.
Status RedisStore::refusal(const std::string& key, const Error& why, Clock::time_point deadline) {
  std::array<std::string_view, 2> exists{"EXISTS", key};
  auto r = client_->Do(exists, deadline);
  if (r && r->type == redis::Reply::Type::Integer && r->integer == 1) {
    return Fail(ErrReplayDetected);
  }
  return Fail(why);
}

Status RedisStore::Check(const Use& use) {
  // Ok: the record decided; another state: why it could not; none when the check never
  // asked the backend a question it had to answer (a use its iat refuses).
  std::optional<BackendState> outcome;
  Status st = check(use, outcome);
  if (!outcome) return st;
  if (*outcome == BackendState::Ok) {
    health_.Decided();
  } else if (health_.Failed(*outcome, st.error())) {
    MutexLock lock(probe_mu_);
    probe_cv_.notify_all();  // the first failure of an episode: start probing
  }
  return st;
}

Status RedisStore::check(const Use& use, std::optional<BackendState>& failed) {
  if (use.jti.empty()) return Fail("nonce: empty jti");
  auto deadline = Clock::now() + ctxTimeout_;

  const std::string key = KeyFor(prefix_, use.jti);
  net::BlockingRegion blocking;  // round trips: a handler on an I/O thread leaves the loop first
  const auto usable_until = retention_.UsableUntil(use);
  if (!usable_until) return refusal(key, usable_until.error(), deadline);
  // Kept for the window, and until the jti can no longer be used. Redis counts from the
  // write, which comes after the second `use.now` began, so the key outlives that second.
  std::int64_t beyond = 0;
  if (__builtin_sub_overflow(*usable_until, use.now, &beyond)) beyond = kMaxCapSecs;
  beyond = std::clamp<std::int64_t>(beyond, 0, kMaxCapSecs + kIssuedAtSkewSecs);
  const auto keep = std::max(ttl_, std::chrono::nanoseconds(std::chrono::seconds(beyond)));
  const auto [unit, expiry] = expiryArgs(keep);
  std::array<std::string_view, 6> set{"SET", key, "1", unit, expiry, "NX"};

  for (;;) {
    auto lease = client_->Acquire(deadline);
    if (!lease) {
      failed = classify(lease.error());
      return FailWrap("nonce: redis SETNX", lease.error());
    }
    auto r = lease->Do(set);
    if (!r) {
      failed = classify(r.error());
      return FailWrap("nonce: redis SETNX", r.error());
    }
    // A demoted primary refused the write, so nothing was recorded: try the new one.
    if (r->IsReadOnly() && client_->UsesSentinels() && Clock::now() < deadline) continue;
    if (r->IsNil()) {
      failed = BackendState::Ok;
      return Fail(ErrReplayDetected);
    }
    if (!r->IsStatus("OK")) {
      failed = classify(*r);
      return FailWrap("nonce: redis SETNX", redis::Unexpected(*r, "OK or nil"));
    }
    if (minReplicas_ == 0) {
      failed = BackendState::Ok;
      return Ok();
    }

    // WAIT counts the replicas that hold every write made on this connection so far, so
    // it runs on the lease that wrote the key. It returns as soon as enough replicas have
    // acknowledged; failing that, Redis checks its time-out on its own clock ticks (ten a
    // second by default) and may answer a tick late: WAIT gets three fifths of the check's
    // time, the rest is kept for that and for taking the key back.
    auto wait_until = deadline - ctxTimeout_ * 2 / 5;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait_until - Clock::now()).count();
    std::string replicas = text::Cat(minReplicas_);
    std::string timeout = text::Cat(ms < 1 ? 1 : ms);  // WAIT n 0 would block for ever
    std::array<std::string_view, 3> wait{"WAIT", replicas, timeout};
    auto acked = lease->Do(wait);
    if (acked && acked->type == redis::Reply::Type::Integer && acked->integer >= minReplicas_) {
      failed = BackendState::Ok;
      return Ok();
    }
    failed = !acked                                       ? classify(acked.error())
             : acked->IsError()                           ? classify(*acked)
             : acked->type != redis::Reply::Type::Integer ? BackendState::Refused
                                                          : BackendState::ReplicasShort;
    Error why = !acked ? Wrap("nonce: redis WAIT", acked.error())
                : acked->IsError()
                    ? Wrap("nonce: redis WAIT", Error(acked->str))
                    : Error(text::Cat("nonce: redis WAIT: ", acked->integer, " of ", minReplicas_,
                                      " replicas acknowledged the write in time"));
    // Not recorded after all: take the key back so that the jti may be tried again, on a
    // fresh connection if this one failed, even a little past the deadline. Should that
    // fail as well, the key stays until it expires and a retry is refused as a replay,
    // which fails closed.
    std::array<std::string_view, 2> del{"DEL", key};
    auto cleanup = std::max(deadline, Clock::now() + ctxTimeout_ / 5);
    if (acked) {
      (void)lease->Do(del, cleanup);
    } else {
      (void)client_->Do(del, cleanup);
    }
    return Fail(why);
  }
}

Status RedisStore::Close() {
  {
    MutexLock lock(probe_mu_);
    closing_ = true;
  }
  probe_cv_.notify_all();
  if (prober_.joinable() && prober_.get_id() != std::this_thread::get_id()) prober_.join();
  client_->Close();
  return Ok();
}

}  // namespace vek::nonce
