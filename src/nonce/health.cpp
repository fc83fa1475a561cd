// The replay record's backend state: the episode of failures, its records and the gauge.
#include "nonce/health.h"

#include "base/log.h"
#include "metrics/metrics.h"

namespace vek::nonce {

namespace {

using namespace std::chrono_literals;

// Records of refusals and of changes of their reason are at least this far apart.
constexpr auto kRecordEvery = 1s;

constexpr BackendState kStates[] = {BackendState::Ok, BackendState::NoPrimary,
                                    BackendState::Unreachable, BackendState::ReplicasShort,
                                    BackendState::Refused};

}  // namespace

std::string_view StateName(BackendState s) {
  switch (s) {
    case BackendState::Ok:
      return "ok";
    case BackendState::NoPrimary:
      return "no_primary";
    case BackendState::Unreachable:
      return "unreachable";
    case BackendState::ReplicasShort:
      return "replicas_short";
    case BackendState::Refused:
      return "refused";
  }
  return "ok";
}

// One record to write once the lock is let go.
struct BackendHealth::Record {
  enum class Kind { None, Refusing, Unavailable, Available } kind = Kind::None;
  BackendState reason = BackendState::Ok;
  std::uint64_t refused = 0;
  Clock::duration lasted{};

  void Write(const Error* cause) const {
    switch (kind) {
      case Kind::None:
        return;
      case Kind::Refusing:
        log::Warn("replay record refusing",
                  {{"reason", StateName(reason)}, {"error", cause->Text()}});
        return;
      case Kind::Unavailable:
        log::Error("replay record unavailable, not ready", {{"reason", StateName(reason)},
                                                            {"error", cause->Text()},
                                                            {"refused", refused},
                                                            {"for", lasted}});
        return;
      case Kind::Available:
        log::Info("replay record available again", {{"refused", refused}, {"after", lasted}});
        return;
    }
  }
};

BackendHealth::BackendHealth(std::function<Clock::time_point()> now)
    : now_(now ? std::move(now) : [] { return Clock::now(); }) {
  for (BackendState s : kStates) {
    metrics::NonceBackendState.WithLabelValues({StateName(s)}).Set(s == BackendState::Ok);
  }
}

void BackendHealth::setState(BackendState s) {
  BackendState old = state_.exchange(s, std::memory_order_acq_rel);
  if (old == s) return;
  metrics::NonceBackendState.WithLabelValues({StateName(old)}).Set(0);
  metrics::NonceBackendState.WithLabelValues({StateName(s)}).Set(1);
}

void BackendHealth::Decided() {
  if (!Failing()) return;  // the common case: one atomic load
  Record rec;
  {
    MutexLock lock(mu_);
    if (!failing_.load(std::memory_order_acquire)) return;
    const bool was_down = State() != BackendState::Ok;
    failing_.store(false, std::memory_order_release);
    setState(BackendState::Ok);
    if (episode_logged_ || was_down) {
      rec = {Record::Kind::Available, BackendState::Ok, refused_, now_() - since_};
    }
  }
  rec.Write(nullptr);
}

bool BackendHealth::Failed(BackendState why, const Error& cause) {
  Record rec;
  bool began = false;
  {
    MutexLock lock(mu_);
    const auto now = now_();
    const bool record_due = !last_record_ || now - *last_record_ >= kRecordEvery;
    if (!failing_.load(std::memory_order_acquire)) {
      began = true;
      failing_.store(true, std::memory_order_release);
      since_ = now;
      refused_ = 0;
      episode_logged_ = record_due;
      if (record_due) rec = {Record::Kind::Refusing, why};
    }
    ++refused_;
    const BackendState state = State();
    if (state == BackendState::Ok && now - since_ >= kDownAfter) {
      // Failures have gone on long enough: not ready, whatever the pace of records.
      setState(why);
      rec = {Record::Kind::Unavailable, why, refused_, now - since_};
    } else if (state != BackendState::Ok && state != why) {
      setState(why);
      if (record_due) rec = {Record::Kind::Unavailable, why, refused_, now - since_};
    }
    if (rec.kind != Record::Kind::None) {
      last_record_ = now;
      episode_logged_ = true;
    }
  }
  rec.Write(&cause);
  return began;
}

}  // namespace vek::nonce
