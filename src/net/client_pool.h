// The outbound client's idle handles, each holding at most one open connection, and their
// clean-up. Thread-safe: any number of exchanges acquire and release at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "net/client_handle.h"

namespace vek::net::client_detail {

// A reaper thread closes connections idle for `idle_timeout`: curl itself checks a
// connection's age only when it is about to reuse it, so a connection that is never reused
// would stay open. The thread runs only while handles are idle.
class HandlePool {
 public:
  // idle_timeout zero: idle handles are kept until reused or the pool goes; max_idle zero:
  // no limit on their number.
  HandlePool(std::chrono::milliseconds idle_timeout, unsigned max_idle);
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // The most recently idle handle that has not expired, or a new one; nullptr when curl
  // cannot make one.
  std::shared_ptr<Handle> Acquire();
  // Keeps `handle` for reuse, unless the pool is full or closing (it is then closed).
  void Release(std::shared_ptr<Handle> handle);

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::shared_ptr<Handle> handle;
    Clock::time_point since;
  };

  bool expired(const Idle& i, Clock::time_point now) const;
  void reap();

  const std::chrono::milliseconds idle_timeout_;
  const unsigned max_idle_;
  Mutex mu_;
  std::condition_variable reaper_wake_;
  std::vector<Idle> idle_ GUARDED_BY(mu_);  // oldest first
  std::thread reaper_ GUARDED_BY(mu_);
  bool reaper_running_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
};

}  // namespace vek::net::client_detail
