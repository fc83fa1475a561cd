// The outbound client's idle handles: reuse of the newest, and a reaper for the stale.
#include "net/client_pool.h"

#include <pthread.h>

#include <algorithm>
#include <iterator>
#include <system_error>

namespace vek::net::client_detail {

HandlePool::HandlePool(std::chrono::milliseconds idle_timeout, unsigned max_idle)
    : idle_timeout_(idle_timeout), max_idle_(max_idle) {}

HandlePool::~HandlePool() {
  std::thread last;
  {
    MutexLock lock(mu_);
    closing_ = true;
    last = std::move(reaper_);
  }
  reaper_wake_.notify_all();
  if (last.joinable()) last.join();
}

bool HandlePool::expired(const Idle& i, Clock::time_point now) const {
  return idle_timeout_.count() > 0 && now - i.since >= idle_timeout_;
}

std::shared_ptr<Handle> HandlePool::Acquire() {
  std::vector<Idle> stale;  // closed after the lock is released
  {
    MutexLock lock(mu_);
    if (!idle_.empty() && !expired(idle_.back(), Clock::now())) {
      auto h = std::move(idle_.back().handle);
      idle_.pop_back();
      return h;
    }
    stale.swap(idle_);  // the newest has expired, so have all the others
  }
  auto h = std::make_shared<Handle>();
  if (h->easy == nullptr || h->multi == nullptr) return nullptr;
  return h;
}

void HandlePool::Release(std::shared_ptr<Handle> handle) {
  std::thread finished;  // a reaper that has ended, joined outside the lock
  {
    MutexLock lock(mu_);
    if (closing_ || (max_idle_ != 0 && idle_.size() >= max_idle_)) return;
    idle_.push_back({std::move(handle), Clock::now()});
    if (idle_timeout_.count() > 0 && !reaper_running_) {
      finished = std::move(reaper_);
      try {
        reaper_ = std::thread([this] { reap(); });
        reaper_running_ = true;
      } catch (const std::system_error&) {
        // No thread to spare: the connection is then closed when its age is checked at
        // reuse, or with the pool.
      }
    } else {
      reaper_wake_.notify_all();
    }
  }
  if (finished.joinable()) finished.join();
}

void HandlePool::reap() {
  ::pthread_setname_np(::pthread_self(), "vek-http-idle");
  MutexLock lock(mu_);
  for (;;) {
    if (closing_ || idle_.empty()) {
      reaper_running_ = false;
      return;
    }
    const auto now = Clock::now();
    const auto first_live = std::find_if_not(idle_.begin(), idle_.end(),
                                             [&](const Idle& i) { return expired(i, now); });
    if (first_live == idle_.begin()) {
      lock.WaitUntil(reaper_wake_, idle_.front().since + idle_timeout_);
      continue;
    }
    std::vector<Idle> stale(std::make_move_iterator(idle_.begin()),
                            std::make_move_iterator(first_live));
    idle_.erase(idle_.begin(), first_live);
    lock.Unlock();
    stale.clear();  // closes their connections
    lock.Lock();
  }
}

}  // namespace vek::net::client_detail
