// Whether the replay record's backend can decide, and if not why: kept from the outcome of
// every check and of the probes its store runs while checks fail. Readiness reads it on the
// event loop, so reading never waits; a change is logged once, not once per request.
//
// A failure does not make the record unavailable at once: only failures that go on for
// kDownAfter with no decision between them do, so one slow answer is no outage. The first
// decision makes it available again.
//
// Thread-safe: one mutex over the episode's bookkeeping, never held while logging; the state
// that readers want is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace vek::nonce {

// Why the record cannot decide (Ok: it can).
enum class BackendState : int {
  Ok,
  NoPrimary,      // the sentinels name no primary, or the one used was demoted
  Unreachable,    // Redis cannot be reached or did not answer in time
  ReplicasShort,  // fewer replicas than REDIS_MIN_REPLICAS acknowledged a write
  Refused,        // Redis answered with an error (out of memory, a wrong password, ...)
};
// "ok", "no_primary", "unreachable", "replicas_short", "refused": the metrics' label values.
std::string_view StateName(BackendState s);

// How long failures go on, with no decision between them, before the record is unavailable.
inline constexpr std::chrono::milliseconds kDownAfter{1000};

class BackendHealth {
 public:
  using Clock = std::chrono::steady_clock;

  // `now` replaces the steady clock (tests). Sets the state gauge to Ok.
  explicit BackendHealth(std::function<Clock::time_point()> now = {});

  // A check or a probe decided: the record works.
  void Decided();
  // One could not decide, for `why` (not Ok). Returns true when this failure begins an
  // episode of failures (the store then starts probing).
  bool Failed(BackendState why, const Error& cause);

  // Ok until failures have gone on for kDownAfter; then why not. Never waits.
  BackendState State() const { return state_.load(std::memory_order_acquire); }
  bool Ready() const { return State() == BackendState::Ok; }
  // Failures since the last decision.
  bool Failing() const { return failing_.load(std::memory_order_acquire); }

 private:
  struct Record;
  void setState(BackendState s);

  std::function<Clock::time_point()> now_;
  std::atomic<BackendState> state_{BackendState::Ok};
  std::atomic<bool> failing_{false};

  Mutex mu_;
  Clock::time_point since_ GUARDED_BY(mu_){};                     // the episode's first failure
  std::uint64_t refused_ GUARDED_BY(mu_) = 0;                     // failures in the episode
  bool episode_logged_ GUARDED_BY(mu_) = false;                   // its first refusal was logged
  std::optional<Clock::time_point> last_record_ GUARDED_BY(mu_);  // of a refusal or a change
};

}  // namespace vek::nonce
