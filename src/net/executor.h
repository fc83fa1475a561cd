// Where handlers run. The server's event loops only accept, read and write; a handler may
// wait for seconds (an outbound fetch, a timestamp authority), so it runs where an
// executor puts it, and when the executor has no thread free for it the request is
// refused rather than run on a loop. Two executors, chosen once (DefaultExecutor in
// server.cpp):
//
//  - the pool: each loop has a thread of its own; handlers run on a bounded pool of
//    worker threads that grows on demand and lets idle workers go after a minute;
//  - the hand-off: handlers run in place on the loop's thread, which saves the hand-over
//    between threads; a handler that waits (it opens a BlockingRegion, net/blocking.h) or
//    holds the loop for more than a tick of the watchdog gives the loop to a standby
//    thread reserved before the handler started, so the loop never stalls.
//
// Internal to the server.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <semaphore>
#include <vector>

#include "base/mutex.h"
#include "net/loop.h"
#include "net/server.h"

namespace vek::net {

// One handler run, as the connection that asked for it sees it.
class Job {
 public:
  // The handler itself, on a handler thread (for the hand-off executor: the loop's
  // thread, until the loop is handed on).
  virtual void RunHandler() = 0;
  // On the loop's thread, while the handler runs on another thread: the connection may
  // watch its socket meanwhile. May come after HandlerDone, or not at all.
  virtual void HandlerDetached() = 0;
  // On the loop's thread, once RunHandler has returned.
  virtual void HandlerDone() = 0;

 protected:
  ~Job() = default;
};

class Executor {
 public:
  virtual ~Executor() = default;

  // Starts the threads that run the loops.
  virtual void Start() = 0;
  // Called on `loop`'s thread. Runs the job's handler and then its HandlerDone on the
  // loop, and returns true; or returns false at once, having run nothing, when no handler
  // thread is free. After true the caller must return to the loop without touching the
  // connection: the handler may be running, and the calling thread may no longer be the
  // loop's (the hand-off executor can hand the loop on while the handler runs).
  virtual bool Run(Loop& loop, std::shared_ptr<Job> job) = 0;
  // Waits until every handler started by Run has returned and its HandlerDone has been
  // posted to its loop (the loops must keep running meanwhile).
  virtual void WaitHandlers() = 0;
  // Ends every thread, once the loops have been stopped.
  virtual void Join() = 0;
};

// How long a handler thread with nothing to run waits before it ends (both executors).
inline constexpr auto kWorkerIdleExit = std::chrono::seconds(60);

// An idle handler thread's wait for its next order, for both executors: `st` holds the
// mutex `mu` and the list `idle` that the thread `self` was put on. Returns true once the
// order came. A thread still on the list after kWorkerIdleExit is taken off it and must
// end: `leave(st)` runs under the lock and false is returned. One taken from the list just
// as the wait ran out waits on, for its order is on its way.
template <class State, class Worker, class Leave>
bool AwaitOrder(State& st, Worker* self, std::binary_semaphore& order, Leave leave) {
  if (order.try_acquire_for(kWorkerIdleExit)) return true;
  MutexLock lock(st.mu);
  auto it = std::find(st.idle.begin(), st.idle.end(), self);
  if (it != st.idle.end()) {
    st.idle.erase(it);
    leave(st);
    return false;
  }
  lock.Unlock();
  order.acquire();
  return true;
}

std::unique_ptr<Executor> NewPoolExecutor(const std::vector<Loop*>& loops, unsigned max_handlers);
std::unique_ptr<Executor> NewHandOffExecutor(const std::vector<Loop*>& loops,
                                             unsigned max_handlers);

}  // namespace vek::net
