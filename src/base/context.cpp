#include "base/context.h"

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace vek {

struct Context::Node {
  std::shared_ptr<Node> parent;
  std::optional<Clock::time_point> deadline;  // own deadline only
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  bool cancellable = true;

  Mutex mu;
  std::condition_variable callback_done;
  bool cancelled GUARDED_BY(mu) = false;
  std::uint64_t next_id GUARDED_BY(mu) = 1;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> callbacks GUARDED_BY(mu);
  // The callback that Cancel is running now (0: none) and the thread running it.
  std::uint64_t running_id GUARDED_BY(mu) = 0;
  std::thread::id running_on GUARDED_BY(mu);
  Subscription parent_sub;       // cancels this node when the parent is cancelled

  bool IsCancelled() {
    MutexLock lock(mu);
    return cancelled;
  }

  // Runs the callbacks one at a time, in the order they were registered, without holding
  // the lock (a callback may register, reset or cancel). A callback reset before its turn
  // never runs; one reset during its run is waited for by the resetting thread.
  void Cancel() {
    MutexLock lock(mu);
    if (cancelled) return;
    cancelled = true;
    while (!callbacks.empty()) {
      auto [id, fn] = std::move(callbacks.front());
      callbacks.pop_front();
      running_id = id;
      running_on = std::this_thread::get_id();
      lock.Unlock();
      fn();
      fn = nullptr;  // what it holds is released outside the lock too
      lock.Lock();
      running_id = 0;
      callback_done.notify_all();
    }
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
    MutexLock lock(n->mu);
    const std::uint64_t id = id_;
    if (std::erase_if(n->callbacks, [id](const auto& c) { return c.first == id; }) == 0 &&
        n->running_id == id && n->running_on != std::this_thread::get_id()) {
      // Its callback is running on another thread: whatever it touches must outlive it.
      lock.Wait(n->callback_done, [&]() REQUIRES(n->mu) { return n->running_id != id; });
    }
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
  MutexLock lock(target->mu);
  if (target->cancelled) {
    lock.Unlock();
    fn();
    return Subscription();
  }
  std::uint64_t id = target->next_id++;
  target->callbacks.emplace_back(id, std::move(fn));
  return Subscription(target, id);
}

bool Context::WaitUntil(Clock::time_point until) const {
  struct Waiter {
    Mutex mu;
    std::condition_variable cv;
    bool woken GUARDED_BY(mu) = false;
  };
  auto w = std::make_shared<Waiter>();
  Subscription sub = OnCancel([w] {
    MutexLock lock(w->mu);
    w->woken = true;
    w->cv.notify_all();
  });
  auto deadline = Deadline();
  if (deadline && *deadline < until) until = *deadline;
  MutexLock lock(w->mu);
  while (!w->woken) {
    if (until == Clock::time_point::max()) {
      lock.Wait(w->cv);
    } else if (lock.WaitUntil(w->cv, until) == std::cv_status::timeout) {
      break;
    }
  }
  lock.Unlock();
  return Done();
}

}  // namespace vek
