// The shared revocation set: Revoke on the request's thread, the subscriber on its own.
#include "revocation/redis_store.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "base/log.h"
#include "base/text.h"
#include "net/blocking.h"
#include "redis/client.h"

namespace vek::revocation {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDefaultKey = "vek:revoked";
constexpr auto kDefaultTimeout = 1s;
// Reconnection attempts start this far apart and slow down to once a second.
constexpr auto kFirstRetry = 100ms;
constexpr auto kMaxRetry = 1s;
// Members fetched per SSCAN step.
constexpr std::string_view kScanCount = "1000";
// How much of a malformed entry a warning quotes.
constexpr std::size_t kMaxQuoted = 64;

bool parseIndex(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string_view clip(std::string_view s) { return s.substr(0, kMaxQuoted); }

}  // namespace

RedisRevocationStore::RedisRevocationStore(std::unique_ptr<redis::Client> client, std::string key,
                                           std::string channel, std::chrono::nanoseconds timeout,
                                           int minReplicas)
    : client_(std::move(client)),
      key_(std::move(key)),
      channel_(std::move(channel)),
      timeout_(timeout),
      minReplicas_(minReplicas) {}

RedisRevocationStore::~RedisRevocationStore() {
  (void)Close();  // never fails
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

Result<std::shared_ptr<RedisRevocationStore>> OpenRedisRevocationStore(
    const RedisRevocationConfig& cfg) {
  if (cfg.URL.empty() && cfg.Sentinels.empty()) {
    return Fail("revocation: a redis URL or sentinels are required");
  }
  if (cfg.MinReplicas < 0) return Fail("revocation: MinReplicas must be >= 0");
  auto opts = redis::OptionsFor(cfg.URL, cfg.Sentinels, cfg.SentinelMaster,
                                "a sentinel master name is required");
  if (!opts) return FailWrap("revocation", opts.error());
  std::string key = cfg.Key.empty() ? std::string(kDefaultKey) : cfg.Key;
  // Channels are not scoped by database: the database number keeps two deployments that
  // share one server apart.
  std::string channel = text::Cat(key, ":", opts->db);
  auto timeout = cfg.Timeout > 0ns ? cfg.Timeout : std::chrono::nanoseconds(kDefaultTimeout);

  std::shared_ptr<RedisRevocationStore> store(
      new RedisRevocationStore(std::make_unique<redis::Client>(std::move(*opts)), std::move(key),
                               std::move(channel), timeout, cfg.MinReplicas));
  if (::pipe2(store->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail("revocation: cannot create the subscriber's wake-up pipe");
  }
  store->subscriber_ = std::thread([raw = store.get()] { raw->subscribe(); });
  return store;
}

bool RedisRevocationStore::IsRevoked(std::uint64_t index) const {
  if (!Loaded()) return true;
  ReaderLock lock(mu_);
  return revoked_.contains(index);
}

Result<bool> RedisRevocationStore::Lookup(std::uint64_t index) const {
  if (!Loaded()) return Fail(ErrSharedSetNotLoaded);
  ReaderLock lock(mu_);
  return revoked_.contains(index);
}

std::size_t RedisRevocationStore::Size() const {
  ReaderLock lock(mu_);
  return revoked_.size();
}

void RedisRevocationStore::add(std::span<const std::uint64_t> indices) {
  if (indices.empty()) return;
  WriterLock lock(mu_);
  revoked_.insert(indices.begin(), indices.end());
}

Status RedisRevocationStore::Revoke(std::uint64_t index) {
  auto deadline = Clock::now() + timeout_;
  std::string idx = text::Cat(index);
  net::BlockingRegion blocking;  // round trips: a handler on an I/O thread leaves the loop first
  for (;;) {
    auto lease = client_->Acquire(deadline);
    if (!lease) return FailWrap("revocation: redis SADD", lease.error());
    std::array<std::string_view, 3> sadd{"SADD", key_, idx};
    auto r = lease->Do(sadd);
    if (!r) return FailWrap("revocation: redis SADD", r.error());
    // A demoted primary refused the write: try the new one.
    if (r->IsReadOnly() && client_->UsesSentinels() && Clock::now() < deadline) continue;
    if (r->IsError()) return FailWrap("revocation: redis SADD", Error(r->str));

    // The publication reaches the replicas too, after the SADD: WAIT below, on the same
    // connection, therefore also covers an index that an earlier, failed attempt added.
    std::array<std::string_view, 3> publish{"PUBLISH", channel_, idx};
    auto p = lease->Do(publish);
    if (!p) return FailWrap("revocation: redis PUBLISH", p.error());
    if (p->IsError()) return FailWrap("revocation: redis PUBLISH", Error(p->str));

    if (minReplicas_ > 0) {
      // Redis may answer WAIT a clock tick (a tenth of a second) after its time-out.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - timeout_ / 2 - Clock::now())
                    .count();
      std::string replicas = text::Cat(minReplicas_);
      std::string timeout = text::Cat(ms < 1 ? 1 : ms);  // WAIT n 0 would block for ever
      std::array<std::string_view, 3> wait{"WAIT", replicas, timeout};
      auto acked = lease->Do(wait);
      if (!acked) return FailWrap("revocation: redis WAIT", acked.error());
      if (acked->IsError()) return FailWrap("revocation: redis WAIT", Error(acked->str));
      if (acked->integer < minReplicas_) {
        return Fail(text::Cat("revocation: redis WAIT: ", acked->integer, " of ", minReplicas_,
                              " replicas acknowledged the revocation in time"));
      }
    }
    std::array<std::uint64_t, 1> one{index};
    add(one);
    return Ok();
  }
}

bool RedisRevocationStore::WaitLoaded(std::chrono::nanoseconds timeout) {
  MutexLock lock(loaded_mu_);
  return lock.WaitFor(loaded_cv_, timeout, [&] { return Loaded(); });
}

Status RedisRevocationStore::Close() {
  MutexLock lock(close_mu_);
  if (!closing_.exchange(true) && wake_[1] >= 0) {
    char b = 1;
    ssize_t n = ::write(wake_[1], &b, 1);
    (void)n;
  }
  if (subscriber_.joinable()) subscriber_.join();
  client_->Close();
  return Ok();
}

bool RedisRevocationStore::pause(std::chrono::nanoseconds d) {
  if (closing_) return false;
  pollfd p{wake_[0], POLLIN, 0};
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  (void)::poll(&p, 1, static_cast<int>(ms));
  return !closing_;
}

Status RedisRevocationStore::load() {
  std::string cursor = "0";
  std::vector<std::uint64_t> batch;
  std::size_t malformed = 0;
  do {
    std::array<std::string_view, 5> scan{"SSCAN", key_, cursor, "COUNT", kScanCount};
    auto r = client_->Do(scan, Clock::now() + timeout_);
    if (!r) return FailWrap("revocation: redis SSCAN", r.error());
    if (r->IsError()) return FailWrap("revocation: redis SSCAN", Error(r->str));
    if (r->type != redis::Reply::Type::Array || r->elements.size() != 2 ||
        r->elements[1].type != redis::Reply::Type::Array) {
      return Fail("revocation: redis SSCAN: unexpected answer");
    }
    batch.clear();
    for (const auto& m : r->elements[1].elements) {
      std::uint64_t idx = 0;
      if (parseIndex(m.str, idx)) {
        batch.push_back(idx);
      } else if (malformed++ == 0) {
        log::Warn("revocation: skipping malformed member of the shared set",
                  {{"key", key_}, {"content", clip(m.str)}});
      }
    }
    add(batch);
    cursor = r->elements[0].str;
  } while (cursor != "0" && !closing_);
  return Ok();
}

void RedisRevocationStore::subscribe() {
  auto retry = std::chrono::nanoseconds(kFirstRetry);
  bool down = false;  // the loss has been logged
  while (!closing_) {
    // One session: subscribe, load the whole set, then apply what is published until the
    // connection fails or goes quiet. Returns why it ended.
    Error ended = [&]() -> Error {
      auto conn = client_->Dial(Clock::now() + timeout_);
      if (!conn) return conn.error();
      redis::Conn& c = **conn;
      std::array<std::string_view, 2> sub{"SUBSCRIBE", channel_};
      if (auto st = c.Send(sub, Clock::now() + timeout_); !st) return st.error();
      auto confirmed = c.Receive(Clock::now() + timeout_, wake_[0]);
      if (!confirmed) return confirmed.error();
      if (!*confirmed || (*confirmed)->elements.empty() ||
          (*confirmed)->elements[0].str != "subscribe") {
        return Error("no confirmation of SUBSCRIBE");
      }
      // Subscribed first, loaded second: an index revoked during the load is published
      // after it began and arrives below.
      if (auto st = load(); !st) return st.error();
      if (!loaded_.exchange(true, std::memory_order_acq_rel)) {
        MutexLock lock(loaded_mu_);
        loaded_cv_.notify_all();
      }
      log::Info("revocation: shared set loaded", {{"key", key_}, {"revoked_count", Size()}});
      down = false;
      retry = kFirstRetry;

      // A quiet connection is asked for a PING; one that stays quiet counts as lost. And
      // now and then the server is compared with the primary the sentinels name: one that
      // lost that role but still runs would no longer hear the other instances.
      auto quiet_until = Clock::now() + timeout_;
      auto compare_at = Clock::now() + timeout_;
      bool pinged = false;
      std::vector<std::uint64_t> one(1);
      for (;;) {
        auto m = c.Receive(std::min(quiet_until, compare_at), wake_[0]);
        if (closing_) return Error("closing");
        if (!m) return m.error();
        if (client_->UsesSentinels() && Clock::now() >= compare_at) {
          auto primary = client_->Primary(Clock::now() + timeout_);
          if (primary && *primary != c.Peer()) {
            return Error(text::Cat("the sentinels name another primary, ", primary->Text()));
          }
          compare_at = Clock::now() + timeout_;
        }
        if (!*m && Clock::now() < quiet_until) continue;
        if (!*m) {
          if (pinged) return Error("no answer to PING in time");
          std::array<std::string_view, 1> ping{"PING"};
          if (auto st = c.Send(ping, Clock::now() + timeout_); !st) return st.error();
          pinged = true;
          quiet_until = Clock::now() + timeout_;
          continue;
        }
        pinged = false;
        quiet_until = Clock::now() + timeout_;
        const auto& e = (*m)->elements;
        if (e.size() != 3 || e[0].str != "message" || e[1].str != channel_) continue;
        if (!parseIndex(e[2].str, one[0])) {
          log::Warn("revocation: skipping malformed published index",
                    {{"channel", channel_}, {"content", clip(e[2].str)}});
          continue;
        }
        add(one);
      }
    }();
    if (closing_) break;
    if (!down) {
      log::Warn("revocation: shared set connection lost, reconnecting", {{"error", ended.Text()}});
      down = true;
    }
    if (!pause(retry)) break;
    retry = std::min<std::chrono::nanoseconds>(retry * 2, kMaxRetry);
  }
}

}  // namespace vek::revocation
