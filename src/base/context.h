// Cancellation and deadlines for one unit of work (a request, a fetch, a start-up step).
// A Context is a cheap handle; derived contexts end when their parent ends. Deadlines are
// checked when someone looks (no timers run): Done() and Err() compare with the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace vek {

inline const Error ErrCanceled = Error::Sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  struct Node;

  // Keeps a cancellation callback registered; unregisters it when destroyed.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::weak_ptr<Node> node, std::uint64_t id) : node_(std::move(node)), id_(id) {}
    Subscription(Subscription&& o) noexcept : node_(std::move(o.node_)), id_(std::exchange(o.id_, 0)) {}
    Subscription& operator=(Subscription&& o) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { Reset(); }
    void Reset();

   private:
    std::weak_ptr<Node> node_;
    std::uint64_t id_ = 0;
  };

  // Cancels the context it came with; safe to call many times and from any thread.
  class CancelFunc {
   public:
    CancelFunc() = default;
    explicit CancelFunc(std::shared_ptr<Node> node) : node_(std::move(node)) {}
    void operator()() const;

   private:
    std::shared_ptr<Node> node_;
  };

  // The root context: never cancelled, no deadline.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
    return WithDeadline(parent, Clock::now() + d);
  }
  // A context that carries `value` under `key` (compared by address) and ends with its parent.
  Context WithValue(const void* key, std::shared_ptr<const void> value) const;

  bool Done() const { return Err().has_value(); }
  // ErrCanceled or ErrDeadlineExceeded once the context (or an ancestor) has ended.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  std::shared_ptr<const void> Value(const void* key) const;

  // Runs fn once when this context or an ancestor is cancelled (at once when it already
  // was). Deadlines do not trigger it: waiters combine it with a timed wait on Deadline().
  [[nodiscard]] Subscription OnCancel(std::function<void()> fn) const;

  // Blocks until the context ends or `until` passes; true when the context has ended.
  bool WaitUntil(Clock::time_point until) const;
  // Blocks until the context ends (it must be cancellable or have a deadline).
  void Wait() const { WaitUntil(Clock::time_point::max()); }

 private:
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

}  // namespace vek
