// A stretch of handler code that may wait: on the network, the disk, or another thread.
// Code that may wait opens a region first; a thread that runs an event loop and runs
// handlers in place (the hand-off executor, net/executor.h) installs a hook that the first
// region opened on that thread calls, so that the loop passes to another thread before the
// wait begins. Wherever no hook is installed (the worker pool, any thread of its own)
// opening a region costs one thread-local read.
#pragma once

namespace vek::net {

class BlockingRegion {
 public:
  using Hook = void (*)(void* arg);

  BlockingRegion() {
    if (hook_ != nullptr) fire();
  }
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

  // Installs (or, with nullptr, removes) this thread's hook. It runs at most once: it is
  // removed before it is called.
  static void SetHook(Hook hook, void* arg) noexcept {
    hook_ = hook;
    arg_ = arg;
  }

 private:
  static void fire() {
    Hook h = hook_;
    void* a = arg_;
    hook_ = nullptr;
    h(a);
  }
  static inline thread_local constinit Hook hook_ = nullptr;
  static inline thread_local constinit void* arg_ = nullptr;
};

}  // namespace vek::net
