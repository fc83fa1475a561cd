#include "base/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/blocking.h"

namespace vek {

struct Context::Node {
  std::shared_ptr<Node> parent;
  std::optional<Clock::time_point> deadline;  // own deadline only
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  bool cancellable = true;

  std::mutex mu;
  bool cancelled = false;  // guarded by mu
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  Subscription parent_sub;  // cancels this node when the parent is cancelled

  bool IsCancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }

  void Cancel() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> run;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      run.swap(callbacks);
    }
    for (auto& [id, fn] : run) fn();
  }
};

Context::Subscription& Context::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    node_ = std::move(o.node_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Context::Subscription::Reset() {
  if (id_ == 0) return;
  if (auto n = node_.lock()) {
    std::lock_guard lock(n->mu);
    std::erase_if(n->callbacks, [&](const auto& c) { return c.first == id_; });
  }
  node_.reset();
  id_ = 0;
}

void Context::CancelFunc::operator()() const {
  if (node_) node_->Cancel();
}

Context Context::Background() {
  static const std::shared_ptr<Node> root = [] {
    auto n = std::make_shared<Node>();
    n->cancellable = false;
    return n;
  }();
  return Context(root);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  std::weak_ptr<Node> weak = n;
  n->parent_sub = parent.OnCancel([weak] {
    if (auto self = weak.lock()) self->Cancel();
  });
  return {Context(n), CancelFunc(n)};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                              Clock::time_point t) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx.node_->deadline = t;
  return {ctx, cancel};
}

Context Context::WithValue(const void* key, std::shared_ptr<const void> value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = key;
  n->value = std::move(value);
  return Context(n);
}

std::optional<Error> Context::Err() const {
  std::optional<Clock::time_point> now;
  for (Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->IsCancelled()) return ErrCanceled;
    if (n->deadline) {
      if (!now) now = Clock::now();
      if (*now >= *n->deadline) return ErrDeadlineExceeded;
    }
  }
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  for (Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
  }
  return best;
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  for (Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

Context::Subscription Context::OnCancel(std::function<void()> fn) const {
  // Value-only nodes are never cancelled themselves: register on the nearest ancestor that is.
  std::shared_ptr<Node> target = node_;
  while (target->key != nullptr && target->parent) target = target->parent;
  if (!target->cancellable) return Subscription();  // the background root never ends
  std::unique_lock lock(target->mu);
  if (target->cancelled) {
    lock.unlock();
    fn();
    return Subscription();
  }
  std::uint64_t id = target->next_id++;
  target->callbacks.emplace_back(id, std::move(fn));
  return Subscription(target, id);
}

bool Context::WaitUntil(Clock::time_point until) const {
  BlockingRegion blocking;
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  auto w = std::make_shared<Waiter>();
  Subscription sub = OnCancel([w] {
    std::lock_guard lock(w->mu);
    w->woken = true;
    w->cv.notify_all();
  });
  auto deadline = Deadline();
  if (deadline && *deadline < until) until = *deadline;
  std::unique_lock lock(w->mu);
  while (!w->woken) {
    if (until == Clock::time_point::max()) {
      w->cv.wait(lock);
    } else if (w->cv.wait_until(lock, until) == std::cv_status::timeout) {
      break;
    }
  }
  lock.unlock();
  return Done();
}

}  // namespace vek
